// The records themselves: their readers, written forms, gateway normalisation, wiping, and the
// account vault state's save and restore rules.
#include <gtest/gtest.h>

#include "velmor/core/records/account_vault_state.hpp"
#include "velmor/core/records/deletion_receipt.hpp"
#include "velmor/core/records/encrypted_record.hpp"
#include "velmor/core/records/remembered_account.hpp"
#include "velmor/core/records/storage_key.hpp"
#include "velmor/testing/child_process.hpp"
#include "velmor/testing/record_fixture.hpp"

namespace velmor {
namespace {

using testing::read_file;
using testing::write_file;

const char* kInvalid = "credential record is invalid or from an unsupported legacy format";

// A function that returns a value cannot use ASSERT, so a parse failure is recorded and an empty
// value lets the test go on.
SecretJson parse(std::string_view text) {
  auto json = parse_strict_secret_json(text, "test");
  EXPECT_TRUE(json) << json.error().message();
  return json ? std::move(*json) : SecretJson();
}

// The written form serves as the comparison of whole records: one string covers each member, its
// value and its order.
std::string encoded(const StoredCredentials& s) {
  auto json = encode_stored_credentials(s);
  EXPECT_TRUE(json);
  return std::string(json->view());
}

TEST(StoredCredentialsRecord, OptionalMembersTakeTheirDefaultsAndRequiredOnesAreRequired) {
  // Only the five required members are given. Written out again, the absent strings become "", the
  // map {} and the flag false. The empty passphrase is accepted: required means present, not
  // filled.
  auto minimal = read_stored_credentials(parse(
      R"({"gateway_url":"g","access_token":"a","refresh_token":"r","vault_id":"v","vault_passphrase":""})"));
  ASSERT_TRUE(minimal) << minimal.error().message();
  EXPECT_EQ(
      encoded(*minimal),
      R"({"email":"","gateway_url":"g","access_token":"a","refresh_token":"r",)"
      R"("account_auth_secret":"","install_id":"","install_private_key":"","vault_id":"v",)"
      R"("vault_passphrase":"","vault_passphrases":{},"primary_vault_setup_required":false})");

  for (const char* required :
       {"gateway_url", "access_token", "refresh_token", "vault_id", "vault_passphrase"}) {
    // Built anew on each pass, so that exactly one member is missing at a time.
    SecretJson record = parse(encoded(testing::sample_session()));
    record.erase(SecretStdString(required));
    EXPECT_FALSE(read_stored_credentials(record)) << required;
  }
  // The array form, shorter than the field list where the rest have defaults.
  auto array = read_stored_credentials(parse(R"(["e","g","a","r","s","i","k","v","p"])"));
  // The values go by position in the written order, from email to vault_passphrase. Nine of them
  // leave only the map and the flag to their defaults; with eight, the required passphrase is
  // missing and the record is refused.
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(array->vault_passphrase.view(), "p");
  EXPECT_TRUE(array->vault_passphrases.empty());
  EXPECT_FALSE(read_stored_credentials(parse(R"(["e","g","a","r","s","i","k","v"])")));
  // One passphrase of the wrong type refuses the whole record instead of being skipped.
  EXPECT_FALSE(read_stored_credentials(parse(
      R"({"gateway_url":"g","access_token":"a","refresh_token":"r","vault_id":"v","vault_passphrase":"",)"
      R"("vault_passphrases":{"x":1}})")));
  // The text "yes" is not converted to a boolean.
  EXPECT_FALSE(read_stored_credentials(parse(
      R"({"gateway_url":"g","access_token":"a","refresh_token":"r","vault_id":"v","vault_passphrase":"",)"
      R"("primary_vault_setup_required":"yes"})")));
}

TEST(StoredCredentialsRecord, WrittenFormRoundTrips) {
  StoredCredentials s = testing::sample_session();
  s.primary_vault_setup_required = true;
  // Covers a quote, a backslash, a newline, a control character and a non-ASCII letter, which the
  // writer must escape or pass through.
  s.email = SecretString("quote\" backslash\\ newline\n \x01 é");
  const std::string text = encoded(s);
  auto back = read_stored_credentials(parse(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(encoded(*back), text);
  EXPECT_TRUE(back->primary_vault_setup_required);
  // Compared with the original too, because a character lost by the writer would be missing from
  // both texts above and go unnoticed.
  EXPECT_EQ(back->email.view(), s.email.view());
}

TEST(GatewayNormalisation, OnlyLocalDevelopmentUrlsAreReplaced) {
  const std::string builtin = default_gateway_url();
  EXPECT_EQ(builtin.size(), 33u);
  struct Case {
    const char* in;
    std::string out;
  };
  const Case cases[] = {
      {"http://localhost:3000", builtin},
      {"http://localhost:3000///", builtin},
      {"  http://127.0.0.1:3000/ \n", builtin},
      {"http://192.168.0.10:3000", builtin},
      {"http://localhost:3001", "http://localhost:3001"},
      {"https://localhost:3000", "https://localhost:3000"},
      {"http://localhost:3000/api", "http://localhost:3000/api"},
      {"  https://gateway.example/  ", "  https://gateway.example/  "},
      {"   ", "   "},
      {"", ""},
  };
  for (const Case& c : cases) {
    // The URL is changed in place, so each case needs its own string.
    SecretString url(c.in);
    normalize_gateway_url(url);
    EXPECT_EQ(url.view(), c.out) << c.in;
  }
}

TEST(StoredCredentialsRecord, ZeroizeEmptiesEverything) {
  StoredCredentials s = testing::sample_session();
  // Set to true first, so that the false expected below shows a reset and not just the default.
  s.primary_vault_setup_required = true;
  zeroize_stored_credentials(s);
  EXPECT_EQ(
      encoded(s),
      R"({"email":"","gateway_url":"","access_token":"","refresh_token":"",)"
      R"("account_auth_secret":"","install_id":"","install_private_key":"","vault_id":"",)"
      R"("vault_passphrase":"","vault_passphrases":{},"primary_vault_setup_required":false})");
  // Dropping leaves the optional without a value, not holding an empty string.
  std::optional<SecretString> text(SecretString("secret"));
  drop_secret_string(text);
  EXPECT_FALSE(text);
}

class RecordFilesTest : public testing::RecordTest {};

TEST_F(RecordFilesTest, RememberedAccountComesBackWithTheNormalisedGateway) {
  ASSERT_TRUE(save_remembered_account(
      {SecretString("a@b.c"), SecretString("http://localhost:3000/"), SecretString("pw")}));
  auto loaded = load_remembered_account();
  // The first test is for a successful read, the second for a record being there; an absent record
  // is no error.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->gateway_url.view(), default_gateway_url());
  // The wipe empties the fields in place, so the optional still holds an account, now with three
  // empty strings.
  wipe_remembered_account(**loaded);
  EXPECT_TRUE((*loaded)->email.empty() && (*loaded)->gateway_url.empty() &&
              (*loaded)->passphrase.empty());
}

TEST_F(RecordFilesTest, ReceiptWithoutStatusTokenDoesNotLoad) {
  // Saved through the general function, because save_deletion_receipt takes all three fields and
  // could not produce a record without status_token.
  ASSERT_TRUE(save_encrypted_record(kDeletionReceiptLabel, file("account-deletion-receipt.json"),
                                    SecretString(R"({"gateway_url":"g","receipt_id":"r"})")));
  auto loaded = load_deletion_receipt();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), kInvalid);

  // A complete receipt can be saved over the refused one, so a bad record does not block later
  // saves.
  ASSERT_TRUE(save_deletion_receipt({SecretString("g"), SecretString("r"), SecretString("t")}));
  loaded = load_deletion_receipt();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->status_token.view(), "t");
}

TEST_F(RecordFilesTest, VaultStateFileIsNamedByTheAccountIdentity) {
  StoredCredentials s = testing::sample_session("acct-7");
  auto location = account_vault_state_location(s);
  ASSERT_TRUE(location) << location.error().message();
  // The prefix has 20 characters, so the label has 84; the file name is the label with .json
  // added.
  EXPECT_EQ(location->label.size(), std::string("account-vault-state-").size() + 64);
  EXPECT_EQ(location->path, file(location->label + ".json"));
  // Another spelling of the same gateway is the same account.
  auto same = account_vault_state_location_for("https://gateway.example/", "acct-7");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->label, location->label);
  // Only the user identity differs here, so it must take part in the name just as the gateway
  // does.
  auto other = account_vault_state_location_for("https://gateway.example", "acct-8");
  ASSERT_TRUE(other);
  EXPECT_NE(other->label, location->label);

  // A session without a user identity gets an error instead of a file name that it could share
  // with others.
  StoredCredentials no_sub = testing::sample_session("");
  auto failed = account_vault_state_location(no_sub);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "session token is missing user identity");
}

TEST_F(RecordFilesTest, SavedVaultStatePutsTheCurrentPassphraseUnderTheCurrentVault) {
  StoredCredentials s = testing::sample_session();
  // The map holds an outdated passphrase for the vault that is currently selected. Saving must
  // prefer the separate vault_passphrase field, so "vault-pass" and not "stale" comes back below.
  // The id is cloned because the session still needs its own.
  s.vault_passphrases.emplace(s.vault_id.clone(), SecretString("stale"));
  ASSERT_TRUE(save_account_vault_state(s));
  auto state = load_account_vault_state(*account_vault_state_location(s));
  ASSERT_TRUE(state && *state);
  auto json = encode_account_vault_state(**state);
  EXPECT_EQ(
      json->view(),
      R"({"selected_vault_id":"vlt_11111111-1111-4111-8111-111111111111","vault_passphrases":)"
      R"({"vlt_11111111-1111-4111-8111-111111111111":"vault-pass",)"
      R"("vlt_22222222-2222-4222-8222-222222222222":"second-pass"}})");
}

TEST_F(RecordFilesTest, RestoreTakesOnlyOwnedVaultsAndNeverReplacesAPassphrase) {
  const std::string v1 = "vlt_1", v2 = "vlt_2", v3 = "vlt_3", gone = "vlt_gone";
  // This session and the fresh ones below come from the same default sample, so they share an
  // account and the restore finds this state.
  StoredCredentials old_session = testing::sample_session();
  old_session.vault_id = SecretString(v2);
  // The selected vault's passphrase is held outside the map; saving puts it under vlt_2 beside the
  // other three.
  old_session.vault_passphrase = SecretString("p2-saved");
  old_session.vault_passphrases.clear();
  old_session.vault_passphrases.emplace(SecretString(v1), SecretString("p1-saved"));
  old_session.vault_passphrases.emplace(SecretString(v3), SecretString("p3-saved"));
  old_session.vault_passphrases.emplace(SecretString(gone), SecretString("p-gone"));
  ASSERT_TRUE(save_account_vault_state(old_session));

  struct Case {
    const char* name;
    std::vector<std::string> owned;
    std::string expected_vault;
    std::string expected_passphrase;
    std::string expected_map;
  };
  // With all owned, the session switches to the saved vlt_2, and vlt_1 keeps p1-fresh over
  // p1-saved. Without vlt_2 it stays on vlt_1 and p2-saved is left out. With nothing owned the
  // vault id stays, but the passphrase and the map are emptied.
  const Case cases[] = {
      {"all owned",
       {v1, v2, v3},
       v2,
       "p2-saved",
       R"({"vlt_1":"p1-fresh","vlt_2":"p2-saved","vlt_3":"p3-saved"})"},
      {"selected vault no longer owned",
       {v1, v3},
       v1,
       "p1-fresh",
       R"({"vlt_1":"p1-fresh","vlt_3":"p3-saved"})"},
      {"nothing owned", {}, v1, "", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoredCredentials fresh = testing::sample_session();
    fresh.vault_id = SecretString(v1);
    fresh.vault_passphrase = SecretString("p1-fresh");
    fresh.vault_passphrases.clear();
    // An entry for a vault that is not owned, already in the fresh session: the filter must cover
    // the session's own map as well as the saved one.
    fresh.vault_passphrases.emplace(SecretString(gone), SecretString("x"));
    ASSERT_TRUE(restore_account_vault_state(fresh, c.owned));
    EXPECT_EQ(fresh.vault_id.view(), c.expected_vault);
    EXPECT_EQ(fresh.vault_passphrase.view(), c.expected_passphrase);
    auto json = parse(encoded(fresh));
    EXPECT_EQ(json["vault_passphrases"].dump(), SecretStdString(c.expected_map.c_str()));
  }
}

TEST_F(RecordFilesTest, RestoreWithoutSavedStateOnlyRetainsOwnedPassphrases) {
  StoredCredentials s = testing::sample_session("someone-new");
  const std::vector<std::string> owned = {std::string(s.vault_id.view())};
  // Nothing was saved for this user, which counts as success and not as an error.
  ASSERT_TRUE(restore_account_vault_state(s, owned));
  EXPECT_EQ(s.vault_passphrase.view(), "vault-pass");
  // The second vault of the sample is not in the owned list, so only the current vault's entry
  // remains.
  ASSERT_EQ(s.vault_passphrases.size(), 1u);
  EXPECT_EQ(s.vault_passphrases.begin()->first.view(), s.vault_id.view());
}

// The harness's record commands, as other tests and scripts drive them.
TEST_F(RecordFilesTest, HarnessSavesAndLoadsEveryRecordKind) {
  struct Case {
    std::vector<std::string> save, load;
    std::string json;
  };
  const std::vector<std::string> account = {"--gateway", "https://gateway.example", "--sub", "a"};
  // Takes the words by value and appends the account to its copy. Only vault-state needs this,
  // because its file is named by the account.
  auto with = [&](std::vector<std::string> words) {
    words.insert(words.end(), account.begin(), account.end());
    return words;
  };
  const Case cases[] = {
      {{"credentials", "save"}, {"credentials", "load"}, encoded(testing::sample_session())},
      {{"remembered", "save"},
       {"remembered", "load"},
       R"({"email":"e@x","gateway_url":"https://g","passphrase":"pw"})"},
      {with({"vault-state", "save"}), with({"vault-state", "load"}),
       R"({"selected_vault_id":"vlt_1","vault_passphrases":{"vlt_1":"p"}})"},
      {{"receipt", "save"},
       {"receipt", "load"},
       R"({"gateway_url":"https://g","receipt_id":"r","status_token":"t"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.save[0]);
    // Loading comes before saving, to show that an absent record prints null with exit code 0.
    // Each kind must therefore start without a file.
    auto empty = testing::run_harness(c.load);
    EXPECT_EQ(empty.exit_code, 0) << empty.err;
    EXPECT_EQ(empty.out, "null\n");
    testing::ChildOptions input;
    input.stdin_text = c.json;
    auto saved = testing::run_harness(c.save, input);
    EXPECT_EQ(saved.exit_code, 0) << saved.err;
    auto loaded = testing::run_harness(c.load);
    EXPECT_EQ(loaded.exit_code, 0) << loaded.err;
    // The output must equal the input byte for byte, so the JSON in the cases has to use the
    // written member order, no spaces, and gateways that normalisation leaves alone.
    EXPECT_EQ(loaded.out, c.json + "\n");
  }
  testing::ChildOptions bad;
  // The passphrase is missing as well, but the error names only gateway_url.
  bad.stdin_text = R"({"email":"e"})";
  auto refused = testing::run_harness({"remembered", "save"}, bad);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "record member `gateway_url` is missing\n");

  // Replaces the record saved in the loop above. An unreadable file must give an error and not the
  // null of an absent one.
  write_file(file("remembered_account.json"), "garbage");
  auto broken = testing::run_harness({"remembered", "load"});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_EQ(broken.err, "credential record is invalid or an unsupported legacy format\n");
}

}  // namespace
}  // namespace velmor

// The recovery PIN against the stand-in: setting it with the envelope the session can give and
// the capsule step after a passphrase-proved set, verifying it, resetting the account password
// with it (no sign-in at all) and unlocking a vault with it.
#include "velmor/app/account/recovery_pin.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "fixtures/request_fixture.hpp"
#include "velmor/app/account/pin_recovery.hpp"
#include "velmor/app/client/service_error.hpp"
#include "velmor/base/base64.hpp"
#include "velmor/core/records/remembered_account.hpp"
#include "velmor/core/records/vault_passphrase_map.hpp"
#include "velmor/testing/record_fixture.hpp"
#include "velmor/testing/sign_in_stand_in.hpp"

namespace velmor::app {
namespace {

using nlohmann::json;
using testing::StandInReply;

constexpr std::string_view kPasscodePath = "/api/v1/auth/passcode";
constexpr std::string_view kCapsulePath = "/api/v1/vaults/capsule";
constexpr std::string_view kVerifyPath = "/api/v1/auth/passcode/verify";
constexpr std::string_view kRecoveryPath = "/api/v1/auth/account-recovery";
constexpr std::string_view kPinUnlockPath = "/api/v1/vaults/unlock-by-pin";
constexpr std::string_view kAccountKeyHeader = "X-Velmor-Account-Key-Envelope";
constexpr std::string_view kPassphraseHeader = "X-Velmor-Vault-Passphrase";
constexpr const char* kSecondVault = "vlt_1c8d3b5f-6e7a-4d2c-8b9f-6e5d4c3b2a10";
constexpr const char* kThirdVault = "vlt_2d9e4c6a-7f8b-4e3d-9c0a-7f6e5d4c3b21";
constexpr const char* kFourthVault = "vlt_3e0f5d7b-8a9c-4f4e-8d1b-8a7f6e5d4c32";

class RecoveryPinTest : public SignedInTest {
 protected:
  // The passcode and capsule paths get lasting 200 replies, so a test scripts just the calls that
  // should go differently. The verify and unlock paths have no default here; their tests script a
  // reply for each call that reaches the service.
  void SetUp() override {
    SignedInTest::SetUp();
    environment.default_gateway_url = service.url();
    environment.switchboard_secret = []() -> Result<SecretBytes> { return SecretBytes(32); };
    testing::StandInAccount account;
    account.sub = session.sub;
    account.vault_id = std::string(credentials.vault_id.view());
    testing::serve_account(service, account, "someone@example.test");
    service.set_default("POST", std::string(kPasscodePath), StandInReply::json(200, {}));
    service.set_default("POST", std::string(kCapsulePath), StandInReply::json(200, {}));
  }
  void store(const StoredCredentials& s) { ASSERT_TRUE(save_stored_credentials(s)); }
  // Replaces the vault listing from SetUp. The order of the ids matters, because capsules are sent
  // in listing order and the tests index them by it.
  void list_vaults(std::initializer_list<std::string_view> ids) {
    json list = json::array();
    for (auto id : ids) list.push_back(testing::stand_in_vault(id));
    service.set_default("GET", "/api/v1/vaults", StandInReply::json(200, list));
  }
  // The secret sealed in `header` of `request` for `vault` and `label`, or "<why not>".
  std::string opened(const testing::RecordedRequest& request, std::string_view header,
                     std::string_view vault, std::string_view label) {
    // A failure comes back in angle brackets, so it cannot be mistaken for one of the expected
    // secrets and still shows the reason in the test output. The envelope opens for the given
    // vault and label, which lets callers check what it was bound to.
    auto secret = testing::open_envelope_header(
        request, header,
        testing::EnvelopeExpectation{.account = session.sub,
                                     .vault = vault,
                                     .installation = credentials.install_id.view(),
                                     .label = label});
    return secret ? *secret : "<" + secret.error() + ">";
  }
  StatusEnvironment environment;
};

TEST_F(RecoveryPinTest, TheSetRequestCarriesTheEnvelopeTheSessionCanGive) {
  struct Case {
    const char* name;
    bool selected_vault;
    std::string account_secret;
    std::string saved_passphrase;  // in the map, for the selected vault
    std::string header;            // "" when none is sent
    std::string sealed;
    std::string body;
    std::size_t capsules;
  };
  // The account auth secret wins over a saved passphrase when both exist (first case), and then no
  // capsule follows. With only the passphrase, that is sent and one capsule follows for the single
  // listed vault. Without a selected vault, or with neither secret, no envelope is sent and the
  // body gains "operation":"initialize". The third case has both secrets, so the missing vault
  // alone decides it.
  const Case cases[] = {
      {"A: the account auth secret", true, "va1_account", "saved one",
       std::string(kAccountKeyHeader), "va1_account", R"({"passcode":"2468"})", 0},
      {"B: the saved passphrase, then the capsules", true, "", "saved one",
       std::string(kPassphraseHeader), "saved one", R"({"passcode":"2468"})", 1},
      {"C: no selected vault", false, "va1_account", "saved one", "", "",
       R"({"operation":"initialize","passcode":"2468"})", 0},
      {"C: nothing to prove it with", true, "", "", "", "",
       R"({"operation":"initialize","passcode":"2468"})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works on a clone, so a vault id or secret cleared for one case does not carry over
    // into the next.
    StoredCredentials s = credentials.clone();
    if (!c.selected_vault) s.vault_id = SecretString();
    s.account_auth_secret = SecretString(c.account_secret);
    if (!c.saved_passphrase.empty()) {
      // The key is the fixture's vault id even when the selected vault was cleared above, so the
      // third case still has a saved passphrase on record.
      passphrase_map_insert(s.vault_passphrases, credentials.vault_id.view(), c.saved_passphrase);
    }
    store(s);
    // Requests from earlier cases stay in the log, so the checks below use the difference: one
    // more set, and c.capsules more capsules.
    const std::size_t capsules_before = service.count("POST", kCapsulePath);
    const std::size_t sets_before = service.count("POST", kPasscodePath);

    auto status = set_recovery_pin("2468", environment);
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_TRUE(status->logged_in);
    auto sets = service.requests_to("POST", kPasscodePath);
    ASSERT_EQ(sets.size(), sets_before + 1);
    const auto& sent = sets.back();
    EXPECT_EQ(sent.body, c.body);
    EXPECT_EQ(sent.header("content-type"), "application/json");
    EXPECT_TRUE(testing::proof_verifies(sent, session.installation.public_key, session.sid));
    EXPECT_EQ(bearer_of(sent), "Bearer " + std::string(s.access_token.view()));
    // Both headers are looked at in each case. That way an extra envelope fails the test just as a
    // missing one does.
    const bool with_account_key = sent.header(kAccountKeyHeader).has_value();
    const bool with_passphrase = sent.header(kPassphraseHeader).has_value();
    if (c.header.empty()) {
      EXPECT_FALSE(with_account_key || with_passphrase);
    } else {
      EXPECT_EQ(with_account_key, c.header == kAccountKeyHeader);
      EXPECT_EQ(with_passphrase, c.header == kPassphraseHeader);
      EXPECT_NE(sent.header(c.header), c.sealed) << "never the secret itself";
      // The envelope is bound to the selected vault and to the method and path of this request,
      // not merely to the account.
      EXPECT_EQ(opened(sent, c.header, credentials.vault_id.view(), "POST /api/v1/auth/passcode"),
                c.sealed);
    }
    EXPECT_EQ(service.count("POST", kCapsulePath) - capsules_before, c.capsules);
  }
}

TEST_F(RecoveryPinTest, CapsulesGoToEveryListedVaultWithASavedPassphrase) {
  list_vaults({credentials.vault_id.view(), kSecondVault, kThirdVault});
  StoredCredentials s = credentials.clone();
  // The single passphrase counts for the selected vault, which has no entry in the map. The third
  // vault gets its passphrase from the map, so one run covers both places a passphrase can come
  // from.
  s.vault_passphrase = SecretString("selected vault's");  // the single saved passphrase
  passphrase_map_insert(s.vault_passphrases, kThirdVault, "third vault's");
  store(s);

  auto status = set_recovery_pin("13579", environment);
  ASSERT_TRUE(status.ok()) << status.error().message();
  auto capsules = service.requests_to("POST", kCapsulePath);
  // ASSERT and not EXPECT, because the loop below indexes two elements.
  ASSERT_EQ(capsules.size(), 2u) << "the second vault has no saved passphrase";
  const std::pair<std::string, std::string> expected[] = {
      {std::string(credentials.vault_id.view()), "selected vault's"},
      {kThirdVault, "third vault's"}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(capsules[i].body,
              R"({"passcode":"13579","vault_id":")" + expected[i].first + R"("})");
    // The envelope must be bound to the vault named in the body. For the third vault that is not
    // the selected one, so sealing with the selected vault's id would fail here.
    EXPECT_EQ(
        opened(capsules[i], kPassphraseHeader, expected[i].first, "POST /api/v1/vaults/capsule"),
        expected[i].second);
  }
}

TEST_F(RecoveryPinTest, TheFirstCapsuleFailureEndsTheStepAfterThePinWasSet) {
  // The first three vaults have a saved passphrase and the fourth has none. With the replies 200
  // and then 500, two capsule requests are expected: the third vault is due next but must not be
  // reached.
  list_vaults({credentials.vault_id.view(), kSecondVault, kThirdVault, kFourthVault});
  StoredCredentials s = credentials.clone();
  passphrase_map_insert(s.vault_passphrases, credentials.vault_id.view(), "one");
  passphrase_map_insert(s.vault_passphrases, kSecondVault, "two");
  passphrase_map_insert(s.vault_passphrases, kThirdVault, "three");
  store(s);
  // Scripted replies are used up in the order they were added. A third capsule request would get
  // the default 200 and show up in the count.
  service.script("POST", kCapsulePath, StandInReply::json(200, {}));
  service.script("POST", kCapsulePath,
                 StandInReply::json(500, {{"error", "capsule store unavailable"}}));

  auto status = set_recovery_pin("1234", environment);
  ASSERT_FALSE(status.ok());
  // The text is read before status is assigned again further down, since the reference may point
  // into the current error.
  const std::string& text = status.error().message();
  EXPECT_EQ(text.rfind(std::string(kCapsulesIncompletePrefix), 0), 0u) << text;
  EXPECT_NE(text.find("capsule store unavailable"), std::string::npos) << text;
  // The PIN itself was set, once. The error therefore carries the "capsules incomplete" prefix
  // together with the service's own reason.
  EXPECT_EQ(service.count("POST", kPasscodePath), 1u);
  auto capsules = service.requests_to("POST", kCapsulePath);
  ASSERT_EQ(capsules.size(), 2u) << "the third vault is not tried";
  EXPECT_EQ(capsules[1].json_body().at("vault_id"), kSecondVault);

  // A refused set sends no capsule at all.
  service.script("POST", kPasscodePath, StandInReply::json(400, {{"error", "weak PIN"}}));
  // The refusal comes at the set request, so the capsule count stays at the 2 left from the first
  // half.
  status = set_recovery_pin("1234", environment);
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().message().find("weak PIN"), std::string::npos)
      << status.error().message();
  EXPECT_EQ(service.count("POST", kCapsulePath), 2u);
}

TEST_F(RecoveryPinTest, VerifyReadsOnlyABooleanTrue) {
  struct Case {
    const char* name;
    StandInReply reply;
    bool valid;
  };
  // A well-formed reply without a boolean true under "valid" means "not valid" and is no error.
  // That covers the string "true", a missing member and an array in place of the object.
  const Case cases[] = {
      {"true", StandInReply::json(200, {{"valid", true}}), true},
      {"false", StandInReply::json(200, {{"valid", false}}), false},
      {"a string", StandInReply::json(200, {{"valid", "true"}}), false},
      {"no member", StandInReply::json(200, {{"ok", true}}), false},
      {"an array", StandInReply::json(200, json::array({true})), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.script("POST", kVerifyPath, c.reply);
    auto valid = verify_stored_recovery_pin("8642");
    ASSERT_TRUE(valid.ok()) << valid.error().message();
    EXPECT_EQ(*valid, c.valid);
  }
  // The log holds the five calls of the loop; the last one stands for the body they share.
  EXPECT_EQ(service.requests_to("POST", kVerifyPath).back().body, R"({"passcode":"8642"})");

  // Cut-off JSON is different from a negative answer: it must give an error that names the
  // position, not false.
  service.script("POST", kVerifyPath, StandInReply::text(200, "{\"valid\":"));
  auto broken = verify_stored_recovery_pin("8642");
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().message().find("line 1"), std::string::npos) << broken.error().message();
}

TEST_F(RecoveryPinTest, ASecretThatCannotBeSealedSendsNothing) {
  StoredCredentials s = credentials.clone();
  s.account_auth_secret = SecretString(std::string(5000, 'a'));  // beyond what an envelope holds
  store(s);
  // The account secret is chosen first, as in case A above. When it cannot be sealed the set
  // fails; it does not fall back to the unproved "initialize" request.
  auto status = set_recovery_pin("1234", environment);
  ASSERT_FALSE(status.ok());
  EXPECT_FALSE(status.error().message().empty());
  EXPECT_EQ(service.count("POST", kPasscodePath), 0u);
}

// Each operation has its own text for a missing sign-in. The request log is checked as a whole at
// the end, so a vault listing or a token renewal sent beforehand would fail the test too.
TEST_F(RecoveryPinTest, SignedOutTextsAndNothingSent) {
  ASSERT_TRUE(mark_signed_out());
  auto set = set_recovery_pin("1234", environment);
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().message(), kSetPinSignedOutText);
  auto verify = verify_stored_recovery_pin("1234");
  ASSERT_FALSE(verify.ok());
  EXPECT_EQ(verify.error().message(), kVerifyPinSignedOutText);
  auto unlock = unlock_vault_by_pin_request(kSecondVault, "1234");
  ASSERT_FALSE(unlock.ok());
  EXPECT_EQ(unlock.error().message(), kUnlockByPinSignedOutText);
  EXPECT_TRUE(service.requests().empty());
}

// ---- the password reset ----

class PinPasswordResetTest : public RecoveryPinTest {
 protected:
  // Adds a lasting success reply for the reset path on top of the base setup, so a test scripts
  // just the refusals.
  void SetUp() override {
    RecoveryPinTest::SetUp();
    service.set_default("POST", std::string(kRecoveryPath), StandInReply::json(200, {}));
  }
  Result<void> reset(std::string email, std::string pin, std::string password,
                     std::string gateway = "") {
    return reset_password_with_recovery_pin(PinPasswordReset{.email = std::move(email),
                                                             .pin = SecretString(pin),
                                                             .new_password = SecretString(password),
                                                             .gateway_url = std::move(gateway)},
                                            service.url());
  }
  // Every file of the program folder with its bytes.
  std::map<std::string, std::string> program_files() const {
    // Maps path to content, so comparing two snapshots notices added and deleted files as well as
    // changed bytes.
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.program_dir())) {
      if (entry.is_regular_file()) files[entry.path().string()] = testing::read_file(entry.path());
    }
    return files;
  }
};

TEST_F(PinPasswordResetTest, ChecksThePasswordThenThePinThenTheGateway) {
  const std::string two_byte_eight = "éééééééé";  // 16 bytes
  // Seven two-byte characters make 14 bytes. A length check that counted bytes would accept them
  // against the minimum of 8, so their refusal shows that characters are counted.
  const std::string two_byte_seven = "ééééééé";
  struct Case {
    const char* name;
    std::string pin;
    std::string password;
    std::string gateway;
    std::string text;  // "" for success
  };
  const std::string pin_text(kRecoveryPinFormText);
  const std::string short_text(kResetPasswordTooShortText);
  // The first case is wrong in both fields and must name the password, which fixes the order of
  // those two checks. For the PIN, the accepted lengths are tested at both edges: 3 and 11 digits
  // fail, 4 and 10 pass. Digits from other scripts are refused although Unicode classes them as
  // digits.
  const Case cases[] = {
      {"a short password is named before a bad PIN", "12", "abc", "", short_text},
      {"eight two-byte characters pass", "1234", two_byte_eight, "", ""},
      {"seven do not", "1234", two_byte_seven, "", short_text},
      {"three digits", "123", "long enough", "", pin_text},
      {"four digits", "1234", "long enough", "", ""},
      {"ten digits", "1234567890", "long enough", "", ""},
      {"eleven digits", "12345678901", "long enough", "", pin_text},
      {"a letter", "12a4", "long enough", "", pin_text},
      {"full-width digits", "１２３４", "long enough", "", pin_text},
      {"Arabic-Indic digits", "١٢٣٤", "long enough", "", pin_text},
      {"a gateway with a path", "1234", "long enough", "http://127.0.0.1:1/api", "<gateway text>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = service.count("POST", kRecoveryPath);
    auto done = reset("someone@example.test", c.pin, c.password, c.gateway);
    // A form that passes the checks sends exactly one reset request; the default reply then makes
    // it succeed.
    if (c.text.empty()) {
      EXPECT_TRUE(done.ok()) << done.error().message();
      EXPECT_EQ(service.count("POST", kRecoveryPath), before + 1);
      continue;
    }
    ASSERT_FALSE(done.ok());
    // The placeholder marks the one case that is matched by the start of its message and not by
    // the full text.
    if (c.text == "<gateway text>") {
      EXPECT_EQ(done.error().message().rfind("Gateway URL ", 0), 0u) << done.error().message();
    } else {
      EXPECT_EQ(done.error().message(), c.text);
    }
    // A refused form must be stopped locally, so neither the password nor the PIN leaves the
    // device.
    EXPECT_EQ(service.count("POST", kRecoveryPath), before) << "nothing sent";
  }
}

TEST_F(PinPasswordResetTest, TheRequestIsBoundToTheNormalisedEmailAndANewInstallation) {
  // Saved before the snapshot, so the comparison at the end covers a remembered sign-in that still
  // holds the old password.
  ASSERT_TRUE(save_remembered_account(RememberedAccount{SecretString("someone@example.test"),
                                                        SecretString(service.url()),
                                                        SecretString("old password")}));
  const auto files_before = program_files();

  auto done = reset("  Some.One@Example.TEST \t", "0042", "a brand new password");
  ASSERT_TRUE(done.ok()) << done.error().message();
  auto sent = service.requests_to("POST", kRecoveryPath);
  ASSERT_EQ(sent.size(), 1u);
  const auto& request = sent[0];
  // SetUp stored a signed-in session, so the missing header shows that the reset does not pick it
  // up.
  EXPECT_FALSE(request.header("authorization")) << "no bearer token";
  EXPECT_EQ(request.header("content-type"), "application/json");

  const json body = request.json_body();
  std::vector<std::string> names;
  for (const auto& [name, value] : body.items()) names.push_back(name);
  // nlohmann::json iterates object members in sorted key order, so the expected list is
  // alphabetical. It checks which members exist, not the order they were sent in.
  EXPECT_EQ(names, (std::vector<std::string>{"email", "install_id", "install_public_key",
                                             "new_password_envelope", "pin_envelope"}));
  const std::string email = body.at("email");
  EXPECT_EQ(email, "some.one@example.test");
  const std::string install_id = body.at("install_id");
  // The header and the body must name the same installation, while the next check makes sure it is
  // not the stored one.
  EXPECT_EQ(request.header("X-Velmor-Install-ID"), install_id);
  EXPECT_NE(install_id, credentials.install_id.view()) << "a fresh installation";
  auto public_key =
      base64_decode_vec(Base64Form::url_safe, body.at("install_public_key").get<std::string>());
  // The size is asserted before the copy, because the array below holds exactly 32 bytes.
  ASSERT_TRUE(public_key && public_key->size() == 32);
  std::array<std::uint8_t, 32> key{};
  std::copy(public_key->begin(), public_key->end(), key.begin());
  // The proof is verified with the public key that the request itself carries, and "unbound"
  // stands in the place where the signed-in requests have their session id.
  EXPECT_TRUE(testing::proof_verifies(request, key, "unbound"));

  std::uint64_t created[2] = {};
  const std::pair<const char*, const char*> envelopes[] = {{"pin_envelope", ":pin"},
                                                           {"new_password_envelope", ":new"}};
  // Runs parallel to the envelopes array: index 0 is the PIN and index 1 the new password.
  const char* secrets[] = {"0042", "a brand new password"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(envelopes[i].first);
    const std::string label =
        "POST /api/v1/auth/account-recovery" + std::string(envelopes[i].second);
    // With no session to take an account id from, the envelope is bound to the normalised e-mail.
    // The installation is the fresh one from the body. Opening would fail if the e-mail had been
    // sealed as it was typed.
    auto opened = testing::open_passphrase_envelope_for_tests(
        body.at(envelopes[i].first).get<std::string>(),
        testing::EnvelopeExpectation{
            .account = email, .vault = "account", .installation = install_id, .label = label});
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(opened->secret.data()), opened->secret.size()),
        secrets[i]);
    created[i] = opened->created;
  }
  EXPECT_EQ(created[0], created[1]) << "one timestamp for both envelopes";
  EXPECT_EQ(program_files(), files_before) << "nothing stored changes";

  // It needs no stored session at all; a refusal gives the service's text.
  ASSERT_TRUE(mark_signed_out());
  // The default reply is still in place, so this call shows that the signed-out marker does not
  // block a reset as it blocks the other PIN operations.
  EXPECT_TRUE(reset("someone@example.test", "0042", "a brand new password").ok());
  service.script("POST", kRecoveryPath,
                 StandInReply::json(403, {{"error", " wrong PIN "}, {"code", "BAD_PIN"}}));
  auto refused = reset("someone@example.test", "0042", "a brand new password");
  ASSERT_FALSE(refused.ok());
  // The blanks around the service's text are trimmed and its code is appended in brackets.
  EXPECT_EQ(refused.error().message(), "wrong PIN [code: BAD_PIN]");
  // A 401 is a refused PIN as well, never a session to sign in to again.
  service.script("POST", kRecoveryPath, StandInReply::empty(401));
  auto unnamed = reset("someone@example.test", "0042", "a brand new password");
  ASSERT_FALSE(unnamed.ok());
  // An empty 401 has no text to pass on, so the fixed refusal text is used.
  EXPECT_EQ(unnamed.error().message(), kPinResetRefusedText);
}

// ---- the vault unlock ----

TEST_F(RecoveryPinTest, UnlockByPinAnswersTheVaultTheReplyNames) {
  struct Case {
    const char* name;
    StandInReply reply;
    std::string vault;
  };
  // A string under "vault_id" is taken as it is, even an empty one. When the member is missing, is
  // a number, or the reply is an array, the answer is the vault that was asked for, kSecondVault.
  const Case cases[] = {
      {"a string", StandInReply::json(200, {{"vault_id", kThirdVault}}), kThirdVault},
      {"an empty string", StandInReply::json(200, {{"vault_id", ""}}), ""},
      {"missing", StandInReply::json(200, {{"ok", true}}), kSecondVault},
      {"a number", StandInReply::json(200, {{"vault_id", 7}}), kSecondVault},
      {"not an object", StandInReply::json(200, json::array()), kSecondVault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.script("POST", kPinUnlockPath, c.reply);
    // The leading blank is deliberate input: the body checked below must carry the PIN as " 0042",
    // neither trimmed nor turned into a number.
    auto unlocked = unlock_vault_by_pin_request(kSecondVault, " 0042");
    ASSERT_TRUE(unlocked.ok()) << unlocked.error().message();
    EXPECT_EQ(*unlocked, c.vault);
  }
  const auto sent = service.requests_to("POST", kPinUnlockPath).back();
  EXPECT_EQ(sent.body, std::string(R"({"passcode":" 0042","vault_id":")") + kSecondVault + "\"}");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(bearer_of(sent), "Bearer " + std::string(credentials.access_token.view()));
  EXPECT_TRUE(testing::proof_verifies(sent, session.installation.public_key, session.sid));

  // Being lenient about the member does not extend to the format: a 200 whose body is not JSON is
  // an error that names the line.
  service.script("POST", kPinUnlockPath, StandInReply::text(200, "unlocked"));
  auto garbled = unlock_vault_by_pin_request(kSecondVault, "0042");
  ASSERT_FALSE(garbled.ok());
  EXPECT_NE(garbled.error().message().find("line 1"), std::string::npos)
      << garbled.error().message();
  service.script("POST", kPinUnlockPath, StandInReply::json(401, {{"error", "expired"}}));
  auto refused = unlock_vault_by_pin_request(kSecondVault, "0042");
  ASSERT_FALSE(refused.ok());
  // The 401 is returned as a failure without a call to the refresh path, so a PIN attempt is not
  // repeated with a renewed token.
  EXPECT_EQ(service.count("POST", "/api/v1/auth/refresh"), 0u) << "sent once, never renewed";
}

}  // namespace
}  // namespace velmor::app

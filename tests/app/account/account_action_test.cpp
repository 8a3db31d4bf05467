// Sign-in and registration against the service stand-in, which checks the proof and opens the
// password envelope the way the service does.
#include "velmor/app/account/account_action.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "velmor/app/account/sign_in_persistence.hpp"
#include "velmor/app/client/command_token_refresh.hpp"
#include "velmor/app/client/service_error.hpp"
#include "velmor/app/session/account_epoch.hpp"
#include "velmor/core/constants.hpp"
#include "velmor/core/crypto/account_auth_secret.hpp"
#include "velmor/core/records/account_vault_state.hpp"
#include "velmor/core/records/encrypted_record.hpp"
#include "velmor/core/records/program_paths.hpp"
#include "velmor/core/records/remembered_account.hpp"
#include "velmor/core/records/storage_key.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/core/records/vault_passphrase_map.hpp"
#include "velmor/core/session/cooldown_registry.hpp"
#include "velmor/platform/credential_store.hpp"
#include "velmor/testing/memory_credential_store.hpp"
#include "velmor/testing/sign_in_stand_in.hpp"
#include "velmor/testing/temp_home.hpp"
#include "velmor/testing/test_session.hpp"

namespace velmor::app {
namespace {

using nlohmann::json;
using testing::StandInReply;

constexpr std::string_view kLogin = "/api/v1/auth/login";
constexpr std::string_view kRegister = "/api/v1/auth/register";

// Hands out a 32-byte secret from memory and cannot report an error, so a failing action in these
// tests has another cause.
SwitchboardSecretSource fixed_secret() {
  return []() -> Result<SecretBytes> { return SecretBytes(32); };
}

class AccountActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The token cache and the cooldown registry outlive the fixture, so both are cleared here;
    // otherwise what one test left could change the next.
    clear_refreshed_token_cache();
    process_cooldown_registry().clear_refresh_cooldown();
    environment.default_gateway_url = service.url();
    environment.switchboard_secret = fixed_secret();
    testing::serve_account(service, account, "someone@example.test");
  }

  // The address is passed on untouched, so a test can give it spaces or capitals. The password is
  // read from `account` at the time of the call: a test that changes account.password does so
  // before calling this.
  AccountActionRequest login(std::string email = "someone@example.test") {
    AccountActionRequest r;
    r.operation = AccountOperation::login;
    r.email = std::move(email);
    r.passphrase = SecretString(account.password);
    r.remember_passphrase = true;
    // Every call advances the epoch, so in a table of prepared requests the one built last holds
    // the newest.
    r.epoch = advance_account_epoch();
    return r;
  }
  // Builds on login(), so it has the same password and an epoch of its own, and adds an acceptance
  // that passes. The refusal cases each spoil one part of it.
  AccountActionRequest registration(std::string email = "someone@example.test") {
    AccountActionRequest r = login(std::move(email));
    r.operation = AccountOperation::registration;
    r.legal_acceptance.emplace();
    r.legal_acceptance->terms_version = SecretString(kCurrentTermsVersion);
    r.legal_acceptance->terms_accepted = true;
    r.legal_acceptance->adult_attested = true;
    return r;
  }
  // A load error is recorded as a test failure but does not stop the test; the result is then
  // empty, just as when no session is stored. Code that dereferences the result at once relies on
  // a sign-in having been stored before.
  std::optional<StoredCredentials> stored() {
    auto loaded = load_stored_credentials();
    EXPECT_TRUE(loaded.ok());
    return loaded.ok() ? std::move(*loaded) : std::nullopt;
  }

  testing::TempHome home;
  std::shared_ptr<testing::MemoryCredentialStore> store =
      std::make_shared<testing::MemoryCredentialStore>();
  platform::ScopedCredentialStoreOverride store_override{store};
  testing::ServiceStandIn service;
  testing::StandInAccount account;
  StatusEnvironment environment;
};

TEST_F(AccountActionTest, SignInSendsTheTypedEmailAndStoresTheSession) {
  // The envelope is expected under the lower-case address, while the account is served under the
  // address with its capitals.
  account.envelope_email = "some.one@example.test";
  testing::serve_account(service, account, "Some.One@Example.TEST");
  // The address has a space and a tab in front and a no-break space and a space behind. The
  // request body, the derived secret and the stored record below must have lost all four but kept
  // the capitals.
  auto status = run_account_action(login(" \t Some.One@Example.TEST\u00a0 "), environment);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_TRUE(status->logged_in);
  EXPECT_TRUE(status->server_ok) << status->server_error;

  auto sent = service.requests_to("POST", kLogin);
  ASSERT_EQ(sent.size(), 1u);
  const json body = sent[0].json_body();
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  // json's items() sort; the order on the wire is checked on the text itself.
  EXPECT_EQ(sent[0].body.find("{\"email\":\"Some.One@Example.TEST\",\"password_envelope\":"), 0u);
  // Comparing positions in the text fixes the order of the last three keys. Together with the
  // prefix above, which fixes the first two, it covers the five keys counted below.
  EXPECT_LT(sent[0].body.find("\"passphrase\":"), sent[0].body.find("\"install_id\":"));
  EXPECT_LT(sent[0].body.find("\"install_id\":"), sent[0].body.find("\"install_public_key\":"));
  EXPECT_EQ(keys.size(), 5u);
  // The body does not carry the typed password: its passphrase field holds a secret derived from
  // the trimmed address and the password.
  EXPECT_EQ(body["passphrase"],
            derive_account_auth_secret("Some.One@Example.TEST", account.password).view());
  std::vector<std::string> own_headers;
  // Other headers, such as those an HTTP client adds by itself, are left out of the comparison.
  // The authorization header is collected although the expected list lacks it, so a sign-in that
  // sent one would fail here. The order of the names counts too.
  for (const auto& name : sent[0].header_names()) {
    if (name.rfind("x-velmor-", 0) == 0 || name == "content-type" || name == "authorization") {
      own_headers.push_back(name);
    }
  }
  EXPECT_EQ(own_headers, (std::vector<std::string>{
                             "x-velmor-install-id", "x-velmor-proof-timestamp",
                             "x-velmor-proof-nonce", "x-velmor-proof-signature", "content-type"}));

  auto now = stored();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->email.view(), "Some.One@Example.TEST");
  EXPECT_EQ(now->gateway_url.view(), service.url());
  EXPECT_EQ(now->install_id.view(), body["install_id"].get<std::string>());
  EXPECT_EQ(now->vault_id.view(), account.vault_id);
  EXPECT_FALSE(now->primary_vault_setup_required);
  auto remembered = load_remembered_account();
  ASSERT_TRUE(remembered.ok() && remembered->has_value());
  EXPECT_EQ((*remembered)->gateway_url.view(), service.url());
  // With remember_passphrase set, the remembered account keeps the typed password itself, not the
  // derived secret that went over the wire.
  EXPECT_EQ((*remembered)->passphrase.view(), account.password);
}

TEST_F(AccountActionTest, TheEnvelopeIsBoundToTheLowerCaseFormOfEachOperation) {
  struct Case {
    const char* name;
    bool registration;
    std::string typed;
    std::string bound;
  };
  const Case cases[] = {
      {"sign-in lowers A to Z only", false, "\u0130lker@Example.Test", "\u0130lker@example.test"},
      {"registration maps fully, dotted I included", true, "\u0130lker@Example.Test",
       "i\u0307lker@example.test"},
      {"registration lowers beyond ASCII", true, "\u00c9MILE@EXAMPLE.TEST",
       "\u00e9mile@example.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    account.envelope_email = c.bound;
    testing::serve_account(service, account, c.typed);
    auto status =
        run_account_action(c.registration ? registration(c.typed) : login(c.typed), environment);
    ASSERT_TRUE(status.ok()) << status.error().message();
    auto sent = service.requests_to("POST", c.registration ? kRegister : kLogin);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().json_body()["email"], c.typed);
  }
}

TEST_F(AccountActionTest, InputIsCheckedBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    AccountActionRequest request;
    // An empty text accepts whatever message the failure has.
    std::string text;
  };
  const std::string validation = "validation error: " + std::string(kLegalAcceptanceRequiredText);
  std::vector<Case> cases;
  {
    AccountActionRequest r = registration();
    r.legal_acceptance.reset();
    cases.push_back({"no legal acceptance", std::move(r), validation});
  }
  {
    AccountActionRequest r = registration();
    // Both confirmations stay true, so the version alone causes the refusal.
    r.legal_acceptance->terms_version = SecretString("2026-10-09");
    cases.push_back({"another terms version", std::move(r), validation});
  }
  {
    AccountActionRequest r = registration();
    r.legal_acceptance->adult_attested = false;
    cases.push_back({"age not confirmed", std::move(r), validation});
  }
  {
    AccountActionRequest r = registration();
    r.legal_acceptance->terms_accepted = false;
    cases.push_back({"terms not accepted", std::move(r), validation});
  }
  {
    // A space, an em space and a space: the trimming has to know Unicode white space, or the em
    // space would be left over as an address.
    AccountActionRequest r = login(" \u2003 ");
    cases.push_back({"an e-mail of white space", std::move(r), "Email is required"});
  }
  {
    AccountActionRequest r = registration();
    // Seven characters take 14 bytes in UTF-8, so a check that counted bytes would let them past
    // the minimum of 8.
    r.passphrase = SecretString("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9");
    cases.push_back({"seven two-byte characters", std::move(r),
                     "New account passphrases must be at least 8 characters."});
  }
  {
    AccountActionRequest r = login();
    // Sign-in has no minimum of eight characters; here only the empty password is refused. A later
    // test signs in with three spaces.
    r.passphrase = SecretString();
    cases.push_back({"an empty sign-in password", std::move(r), "Passphrase is required."});
  }
  {
    AccountActionRequest r = login();
    r.gateway_url = "http://gateway.example.test";
    cases.push_back({"a plain http gateway", std::move(r), ""});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = run_account_action(std::move(c.request), environment);
    ASSERT_FALSE(status.ok());
    if (!c.text.empty()) {
      EXPECT_EQ(status.error().message(), c.text);
    }
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(AccountActionTest, PasswordLengthCountsScalarValuesAndSpacesAreKept) {
  // Eight characters in 16 bytes, exactly the minimum for a registration.
  account.password = "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
  // The last argument makes the reply say that the first vault is still pending, which has to come
  // back as primary_vault_setup_required.
  testing::serve_account(service, account, "someone@example.test", true);
  auto registered = run_account_action(registration(), environment);
  ASSERT_TRUE(registered.ok()) << registered.error().message();
  EXPECT_TRUE(registered->primary_vault_setup_required);

  account.password = "   ";
  testing::serve_account(service, account, "someone@example.test");
  auto signed_in = run_account_action(login(), environment);
  EXPECT_TRUE(signed_in.ok()) << signed_in.error().message();
}

TEST_F(AccountActionTest, RegistrationBodyCarriesPinUsernameAndAcceptanceAsGiven) {
  struct Case {
    const char* name;
    std::optional<std::string> pin;
    std::optional<std::string> username;
    std::string tail;  // the body after the install public key
  };
  // The final brace closes the whole body, so the exact comparison below also proves that no key
  // follows the acceptance.
  const std::string acceptance =
      ",\"legal_acceptance\":{\"terms_version\":\"2026-10-08\",\"terms_accepted\":true,"
      "\"adult_attested\":true}}";
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, acceptance},
      {"an empty PIN is sent, an empty user name is not", "", "", ",\"pin\":\"\"" + acceptance},
      {"both", "0042", "ada", ",\"pin\":\"0042\",\"username\":\"ada\"" + acceptance},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountActionRequest r = registration();
    // An absent PIN leaves the field unset, while an empty one is set to an empty string; the
    // bodies differ. For the user name both give the same body, without the key.
    if (c.pin) r.pin = SecretString(*c.pin);
    r.username = c.username;
    ASSERT_TRUE(run_account_action(std::move(r), environment).ok());
    const std::string body = service.requests_to("POST", kRegister).back().body;
    // The searched text is 22 characters long, quotes and colon included, so the outer search
    // starts at the first character of the key's value and stops at its closing quote. What
    // follows is the tail to compare.
    const auto key_end = body.find('"', body.find("\"install_public_key\":\"") + 22);
    EXPECT_EQ(body.substr(key_end + 1), c.tail);
  }
}

TEST_F(AccountActionTest, EverySignInRegistersAFreshInstallation) {
  ASSERT_TRUE(run_account_action(login(), environment).ok());
  // stored() returns a temporary, so the id is copied into a string before the view into it ends
  // with the statement.
  const std::string first(stored()->install_id.view());
  ASSERT_TRUE(run_account_action(login(), environment).ok());
  auto sent = service.requests_to("POST", kLogin);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].json_body()["install_public_key"], sent[1].json_body()["install_public_key"]);
  EXPECT_NE(stored()->install_id.view(), first);
  // The record has to name the installation of the second request, so the first one is replaced
  // and not kept beside it.
  EXPECT_EQ(stored()->install_id.view(), sent[1].json_body()["install_id"].get<std::string>());
}

TEST_F(AccountActionTest, AnotherAccountIdentityKeepsThePreviousSignIn) {
  ASSERT_TRUE(run_account_action(login(), environment).ok());
  const std::string install_before(stored()->install_id.view());
  // The login route is left as it was, so the password is still accepted and the refusal comes
  // from the identity that this route reports.
  service.set_default("GET", "/api/v1/me", StandInReply::json(200, {{"id", "usr_somebody_else"}}));
  auto status = run_account_action(login(), environment);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), kAccountIdentityMismatchText);
  // A successful sign-in stores a new installation id, so finding the old one shows that the
  // refused attempt did not touch the record.
  EXPECT_EQ(stored()->install_id.view(), install_before);
  auto remembered = load_remembered_account();
  ASSERT_TRUE(remembered.ok() && remembered->has_value());
}

TEST_F(AccountActionTest, TheServicesEmailFormReplacesTheTypedOne) {
  // The account is served under an address that differs from the typed one only in its capitals.
  testing::serve_account(service, account, "SomeOne@Example.Test");
  ASSERT_TRUE(run_account_action(login("someone@example.test"), environment).ok());
  auto now = stored();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->email.view(), "SomeOne@Example.Test");
  // The secret is derived from the address as well as the password, so the stored one has to
  // follow the stored address and not the typed one.
  EXPECT_EQ(now->account_auth_secret.view(),
            derive_account_auth_secret("SomeOne@Example.Test", account.password).view());
  auto remembered = load_remembered_account();
  ASSERT_TRUE(remembered.ok() && remembered->has_value());
  EXPECT_EQ((*remembered)->email.view(), "SomeOne@Example.Test");
}

TEST_F(AccountActionTest, VerificationFailuresBecomeWarnings) {
  struct Case {
    const char* name;
    std::string route;
    StandInReply reply;
    std::string warning_start;
    std::size_t vault_lists;  // requests of the vault list in all
  };
  // The count of vault lists tells how far the checks got: 1 when the health check stops them, 2
  // when the lists are read as well. Status 204 is a success in HTTP, yet the health check takes
  // it as a failure.
  const Case cases[] = {
      {"an unhealthy service skips the lists and the admission", "/health",
       StandInReply::empty(204), "Health check returned HTTP 204", 1},
      {"a failed message list", "/api/v1/messages", StandInReply::json(500, {{"error", "boom"}}),
       "Message list could not be verified: ", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ServiceStandIn fresh;
    testing::serve_account(fresh, account, "someone@example.test");
    fresh.set_default("GET", c.route, c.reply);
    AccountActionRequest r = login();
    r.gateway_url = fresh.url();
    auto status = run_account_action(std::move(r), environment);
    // Trouble in the checks does not undo the sign-in: the result is still ok, and the problem
    // appears only in server_ok and server_error.
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_FALSE(status->server_ok);
    // A search by rfind from position 0 can match only at the start, so the result 0 means that
    // the text begins with the warning. The details after it are not fixed by the test.
    EXPECT_EQ(status->server_error.rfind(c.warning_start, 0), 0u) << status->server_error;
    EXPECT_EQ(fresh.count("GET", "/api/v1/vaults"), c.vault_lists);
    // The admission runs only while everything verified.
    EXPECT_EQ(fresh.count("GET", "/api/v1/vault/status"), 0u);
    EXPECT_TRUE(status->messages.empty());
  }
}

TEST_F(AccountActionTest, ARoutingFileThatCannotBeCreatedLeavesTheSessionStored) {
  // A sealed older routing file that does not open: the account's file cannot be made from it.
  std::filesystem::create_directories(home.program_dir());
  std::ofstream(home.program_dir() / "client_routing.v2.enc") << "not a sealed routing state";
  auto status = run_account_action(login(), environment);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message().rfind(
                "Signed in, but saved app connections could not be restored: ", 0),
            0u)
      << status.error().message();
  // The routing file comes after the session is stored, so the caller gets an error while the
  // account is in fact signed in.
  EXPECT_TRUE(stored().has_value());
}

TEST_F(AccountActionTest, AWrongPasswordFailsWithTheServicesTextAndStoresNothing) {
  AccountActionRequest r = login();
  r.passphrase = SecretString("not the password");
  auto status = run_account_action(std::move(r), environment);
  ASSERT_FALSE(status.ok());
  // The service's text is looked for inside the message, which leaves room for other text around
  // it.
  EXPECT_NE(status.error().message().find("wrong password"), std::string::npos)
      << status.error().message();
  EXPECT_FALSE(stored().has_value());
}

// The reply's vault id goes into request paths: anything but `vlt_` and a UUID refuses the
// sign-in before a request names it, and nothing is stored.
TEST_F(AccountActionTest, ASignInReplyWhoseVaultIdIsNoVaultIdIsRefused) {
  // The loop overwrites the account's vault id. The original is put back at the end to show that
  // the same fixture accepts a well-formed one.
  const std::string valid_vault = account.vault_id;
  // The last two are near misses and not paths: one has the prefix but only 11 digits in the last
  // group of its UUID instead of 12, the other has 32 digits with neither prefix nor dashes.
  for (const char* vault_id :
       {"../../account/delete", "vlt_../../account/delete", "",
        "vlt_3e6f5d7b-8a9c-4f0e-a1b2-c3d4e5f6071", "3e6f5d7b8a9c4f0ea1b2c3d4e5f60718"}) {
    for (bool registering : {false, true}) {
      SCOPED_TRACE(std::string(vault_id) + (registering ? ", registration" : ", sign-in"));
      account.vault_id = vault_id;
      testing::serve_account(service, account, "someone@example.test",
                             /*first_vault_pending=*/true);
      // Requests pile up over the ten rounds, so each round compares with the count before it.
      const std::size_t before = service.requests().size();
      auto status = run_account_action(registering ? registration() : login(), environment);
      ASSERT_FALSE(status.ok());
      EXPECT_NE(status.error().message().find("vault_id"), std::string::npos)
          << status.error().message();
      EXPECT_FALSE(stored().has_value());
      const auto requests = service.requests();
      ASSERT_EQ(requests.size(), before + 1) << "only the sign-in itself was sent";
      EXPECT_EQ(requests.back().method, "POST");
    }
  }
  account.vault_id = valid_vault;
  testing::serve_account(service, account, "someone@example.test");
  auto status = run_account_action(login(), environment);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(stored()->vault_id.view(), valid_vault);
}

TEST_F(AccountActionTest, ARefusedCredentialCheckGivesTheServicesReasonOrSaysWhatIsWrong) {
  struct Case {
    const char* name;
    bool registration;
    StandInReply reply;
    std::string text;
  };
  // Expected when the reply has no usable reason: no error field, a blank one, or a body that is
  // not JSON. A code in the reply is still appended, as the second case shows.
  const std::string fallback(kSignInRefusedText);
  // Not const, because the loop moves each reply out of its case. In the first case the spaces
  // around the reason are trimmed before the code and the request id are added in brackets.
  Case cases[] = {
      {"sign-in 401 with the service's reason and suffixes", false,
       StandInReply::json(401, {{"error", "  Invalid email or password "},
                                {"code", "INVALID_CREDENTIALS"},
                                {"request_id", "r-9"}}),
       "Invalid email or password [code: INVALID_CREDENTIALS] [request_id: r-9]"},
      {"sign-in 401 without a reason", false,
       StandInReply::json(401, {{"code", "INVALID_CREDENTIALS"}}),
       fallback + " [code: INVALID_CREDENTIALS]"},
      {"sign-in 403 with a blank reason", false, StandInReply::json(403, {{"error", "   "}}),
       fallback},
      {"sign-in 401 with a plain-text body", false, StandInReply::text(401, "nope"), fallback},
      {"registration 403 with the service's reason", true,
       StandInReply::json(403, {{"error", "Registration is closed"}}), "Registration is closed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.script("POST", c.registration ? kRegister : kLogin, std::move(c.reply));
    auto status = run_account_action(c.registration ? registration() : login(), environment);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), c.text);
    EXPECT_FALSE(stored().has_value());
  }
}

// What the previous sign-in left: a stored session of `sub` on `gateway` that keeps `passphrase`
// for `vault_id`, and no saved vault state of the signing-in account, so that only the previous
// session can hand the passphrase on.
void leave_previous_session(std::string_view sub, std::string_view gateway,
                            std::string_view vault_id, std::string_view passphrase,
                            std::string_view signing_in_sub, std::string_view signing_in_gateway) {
  testing::TestSession previous;
  previous.sub = std::string(sub);
  StoredCredentials record = previous.credentials(gateway);
  record.vault_id = SecretString(vault_id);
  record.vault_passphrase = SecretString(passphrase);
  // The passphrase is put in both places where the record can hold one: the single field above and
  // the map by vault id.
  passphrase_map_assign(record.vault_passphrases, vault_id, passphrase);
  // A failing ASSERT leaves only this helper and not the test that called it, so the test goes on
  // and further failures may follow.
  ASSERT_TRUE(save_stored_credentials(record).ok());
  // The saved vault state is found by gateway and account. Without the deletion, the state left by
  // the sign-in of the first case could supply the passphrase in the later ones and hide what the
  // previous session contributes.
  auto location = account_vault_state_location_for(signing_in_gateway, signing_in_sub);
  ASSERT_TRUE(location.ok());
  ASSERT_TRUE(delete_credential_record(location->label, location->path).ok());
}

TEST_F(AccountActionTest, OnlyThePreviousSessionOfTheSameAccountAndGatewayLendsItsPassphrase) {
  struct Case {
    const char* name;
    std::string sub;
    std::string gateway;
    std::string admitted_with;  // the passphrase sealed in the account unlock, "" for none
  };
  // The first case matches in both account and gateway; each of the others changes just one of
  // them, which is enough to withhold the passphrase.
  const Case cases[] = {
      {"the same account on the same gateway", account.sub, service.url(), "kept passphrase"},
      {"the same account on another gateway", account.sub, "https://other.example.test", ""},
      {"another account on the same gateway", "usr_somebody_else", service.url(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    leave_previous_session(c.sub, c.gateway, account.vault_id, "kept passphrase", account.sub,
                           service.url());
    const std::size_t unlocks_before = service.count("POST", "/api/v1/vault/account-unlock");
    auto status = run_account_action(login(), environment);
    ASSERT_TRUE(status.ok()) << status.error().message();
    // The admission succeeds in all three cases: without a passphrase the unlock request still
    // goes out, carrying the account key envelope alone.
    EXPECT_TRUE(status->server_ok) << status->server_error;

    const auto unlocks = service.requests_to("POST", "/api/v1/vault/account-unlock");
    ASSERT_EQ(unlocks.size(), unlocks_before + 1);
    const auto& unlock = unlocks.back();
    const std::string install_id(stored()->install_id.view());
    EXPECT_TRUE(unlock.header("X-Velmor-Account-Key-Envelope").has_value());
    if (c.admitted_with.empty()) {
      EXPECT_FALSE(unlock.header("X-Velmor-Vault-Passphrase").has_value());
    } else {
      // The envelope is opened with the account, the vault, the installation and the request it is
      // expected to be bound to. The installation is the one just stored by this sign-in, not that
      // of the previous session.
      auto opened = testing::open_envelope_header(
          unlock, "X-Velmor-Vault-Passphrase",
          {account.sub, account.vault_id, install_id, "POST /api/v1/vault/account-unlock"});
      ASSERT_TRUE(opened.ok()) << opened.error();
      EXPECT_EQ(*opened, c.admitted_with);
    }
    // A passphrase that was lent is also kept in the new record. In the other two cases the record
    // holds none, so nothing of the previous session is carried over.
    EXPECT_EQ(stored()->vault_passphrase.view(), c.admitted_with);
  }
}

TEST_F(AccountActionTest, TheAdmissionOutcomeGoesIntoTheStatus) {
  struct Case {
    const char* name;
    std::string route;
    StandInReply reply;
    bool queued;
    std::string warning;
  };
  // A 503 counts as a queue only when its body says so, and then it gives no warning. The two
  // failures quote the reply differently: the unlock warning holds just the error text, the status
  // warning the whole JSON body.
  const Case cases[] = {
      {"queued", "/api/v1/vault/status",
       StandInReply::json(503, {{"queued", true}, {"position", 4}, {"active", 10}, {"cap", 12}}),
       true, ""},
      {"a failed account unlock", "/api/v1/vault/account-unlock",
       StandInReply::json(500, {{"error", "unlock broke"}}), false,
       "Vault admission could not be verified: Server error (500): unlock broke"},
      {"a 503 that is not a queue", "/api/v1/vault/status",
       StandInReply::json(503, {{"error", "down"}}), false,
       "Vault admission could not be verified: Server error (503): {\"error\":\"down\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two routes differ in method: the vault status is read with GET, the account unlock is a
    // POST.
    service.script(c.route == "/api/v1/vault/status" ? "GET" : "POST", c.route, c.reply);
    auto status = run_account_action(login(), environment);
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_EQ(status->queued, c.queued);
    EXPECT_EQ(status->queue_position, c.queued ? 4 : 0);
    EXPECT_EQ(status->queue_active, c.queued ? 10 : 0);
    // Without a queue the cap is -1 while the position and the active count are 0, so an unknown
    // cap differs from a cap of zero.
    EXPECT_EQ(status->queue_cap, c.queued ? 12 : -1);
    EXPECT_EQ(status->server_ok, c.warning.empty());
    EXPECT_EQ(status->server_error, c.warning);
    EXPECT_TRUE(stored().has_value()) << "the sign-in itself went through";
  }
}

TEST_F(AccountActionTest, AStoredSessionThatCanNeverOpenIsReplacedByTheSignIn) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  const std::string key_entry = storage_key_entry_name(kStoredCredentialsLabel);
  const Case cases[] = {
      {"its storage key is gone",
       [&] {
         // The key may be in the credential store and in a fallback file, so both are removed.
         // Removing a file that does not exist is no error for std::filesystem.
         ASSERT_TRUE(store->remove(constants::kCredentialService, key_entry).ok());
         auto key_file = fallback_key_path(kStoredCredentialsLabel);
         ASSERT_TRUE(key_file.ok());
         std::filesystem::remove(*key_file);
       }},
      {"the record is damaged",
       [&] {
         auto path = credentials_path();
         ASSERT_TRUE(path.ok());
         // The new text still parses as JSON, so the damage lies in the fields and not in the
         // syntax.
         std::ofstream(*path, std::ios::trunc) << R"({"version":2,"ciphertext_b64":"AAAA"})";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run_account_action(login(), environment).ok());
    c.spoil();
    // Confirms that the record was really spoiled; without this, a sign-in over a readable session
    // would pass the test and prove nothing. It also catches an ASSERT that failed in the lambda,
    // which ends only the lambda.
    ASSERT_FALSE(load_stored_credentials().ok());
    auto status = run_account_action(login(), environment);
    ASSERT_TRUE(status.ok()) << status.error().message();
    auto now = stored();
    ASSERT_TRUE(now.has_value());
    // Matching the newest login request shows that the stored session is the new one and not the
    // old record made readable again.
    EXPECT_EQ(
        now->install_id.view(),
        service.requests_to("POST", kLogin).back().json_body()["install_id"].get<std::string>());
  }
}

TEST_F(AccountActionTest, AStoreThatDoesNotAnswerKeepsTheStoredSession) {
  ASSERT_TRUE(run_account_action(login(), environment).ok());
  const std::string install_before(stored()->install_id.view());
  // The store holds the key but cannot be read now, and no file mirrors it.
  auto key_file = fallback_key_path(kStoredCredentialsLabel);
  ASSERT_TRUE(key_file.ok());
  std::filesystem::remove(*key_file);
  // Unlike a lost key, a store that fails to answer may work again later, so the old session could
  // still be opened. The sign-in has to fail and not write over it.
  store->fail_reads(platform::CredentialStoreFailure::other);
  auto status = run_account_action(login(), environment);
  // Reads are allowed again before stored() is called, which needs the key to open the record.
  store->fail_reads(std::nullopt);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "OS credential store read failed for this session");
  EXPECT_EQ(stored()->install_id.view(), install_before);
}

}  // namespace
}  // namespace velmor::app

// The admission, PIN and capsule requests against the stand-in, which opens every passphrase
// envelope with the development service's private key as the real service would.

#include "velmor/app/client/account_vault_requests.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/request_fixture.hpp"
#include "velmor/core/build_keys.hpp"

namespace velmor::app {
namespace {

using testing::EnvelopeExpectation;
using testing::RecordedRequest;
using testing::StandInReply;
using ::testing::StartsWith;

constexpr const char* kVault = "vlt_6a1f3c2e-8b4d-4e0f-9a7c-1d2e3f4a5b6c";
constexpr const char* kSignIn = "Your account could not be verified. Sign in again to continue.";

class AccountVaultRequestTest : public SignedInTest {
 protected:
  // Gives the binding an envelope must have been sealed with. The installation id is copied into a
  // member and not a local string, so that a view of it in the returned expectation stays valid
  // after the return.
  EnvelopeExpectation expect(std::string_view label, std::string_view vault = kVault) {
    install_id = std::string(credentials.install_id.view());
    return EnvelopeExpectation{session.sub, vault, install_id, label};
  }
  // Opens one sealed header for `kVault`. It uses `EXPECT_TRUE` because the `ASSERT_` macros need
  // a function that returns void; on failure it returns an empty string, so the caller's
  // comparison fails as well.
  std::string open(const RecordedRequest& r, std::string_view header, std::string_view label) {
    auto secret = testing::open_envelope_header(r, header, expect(label));
    EXPECT_TRUE(secret.ok()) << header << ": " << (secret.ok() ? "" : secret.error());
    return secret.ok() ? *secret : std::string();
  }
  std::string install_id;
};

TEST_F(AccountVaultRequestTest, AccountUnlockCarriesBothEnvelopesAndStatusThenNone) {
  // A stored account secret selects the account route: the POST goes first, and the status request
  // follows once it succeeds.
  credentials.account_auth_secret = SecretString("va1_account_auth_secret");
  service.script("POST", "/api/v1/vault/account-unlock", StandInReply::json(200, {}));
  service.script("GET", "/api/v1/vault/status", StandInReply::json(200, {{"ok", true}}));

  auto admission = unlock_vault_through_account(credentials, kVault, "vault pass phrase");
  EXPECT_TRUE(std::holds_alternative<VaultAdmitted>(admission));

  auto unlock = service.requests_to("POST", "/api/v1/vault/account-unlock");
  ASSERT_EQ(unlock.size(), 1u);
  EXPECT_EQ(unlock[0].header("X-Velmor-Target-Vault-ID"), kVault);
  // The body stays empty because the vault id and both secrets travel in headers.
  EXPECT_EQ(unlock[0].body, "");
  EXPECT_TRUE(testing::proof_verifies(unlock[0], session.installation.public_key, session.sid));
  EXPECT_EQ(open(unlock[0], "X-Velmor-Account-Key-Envelope", "POST /api/v1/vault/account-unlock"),
            "va1_account_auth_secret");
  EXPECT_EQ(open(unlock[0], "X-Velmor-Vault-Passphrase", "POST /api/v1/vault/account-unlock"),
            "vault pass phrase");
  // An envelope bound to another request does not open for this one.
  EXPECT_FALSE(testing::open_envelope_header(unlock[0], "X-Velmor-Vault-Passphrase",
                                             expect("GET /api/v1/vault/status"))
                   .ok());

  auto status = service.requests_to("GET", "/api/v1/vault/status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].header("X-Velmor-Target-Vault-ID"), kVault);
  // The unlock has already delivered the passphrase, so the status request goes without it. When
  // the account route is not offered, this same request has to carry it.
  EXPECT_FALSE(status[0].header("X-Velmor-Vault-Passphrase"));
  EXPECT_TRUE(testing::proof_verifies(status[0], session.installation.public_key, session.sid));
}

TEST_F(AccountVaultRequestTest, AccountUnlockNotOfferedFallsBackToThePassphrase) {
  credentials.account_auth_secret = SecretString("va1_secret");
  // A 404 is read as a service without this route and not as a refusal, so the call goes on with
  // the passphrase.
  service.script("POST", "/api/v1/vault/account-unlock", StandInReply::json(404, {}));
  service.script("GET", "/api/v1/vault/status", StandInReply::json(200, {}));
  auto admission = unlock_vault_through_account(credentials, kVault, "fallback phrase");
  EXPECT_TRUE(std::holds_alternative<VaultAdmitted>(admission));
  auto status = service.requests_to("GET", "/api/v1/vault/status");
  ASSERT_EQ(status.size(), 1u);
  // The envelope opens under the GET label, so the passphrase was sealed anew for the status
  // request; one sealed for the POST would not open here.
  EXPECT_EQ(open(status[0], "X-Velmor-Vault-Passphrase", "GET /api/v1/vault/status"),
            "fallback phrase");
}

TEST_F(AccountVaultRequestTest, WithoutAccountSecretOrPassphraseNothingIsSent) {
  // With no account secret stored and an empty passphrase there is nothing to prove access with,
  // so the call fails locally with its own text.
  auto admission = unlock_vault_through_account(credentials, kVault, "");
  ASSERT_TRUE(std::holds_alternative<VaultAdmissionFailed>(admission));
  EXPECT_EQ(std::get<VaultAdmissionFailed>(admission).error.message(),
            "This vault could not be unlocked through your account. Retry after updating "
            "Velmorix; if it continues, contact support. Your vault data has not been changed.");
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(AccountVaultRequestTest, StatusUnavailableIsQueuedOnlyWhenTheServiceSaysSo) {
  struct Row {
    const char* scenario;
    StandInReply reply;
    // Holds either the queue numbers in the order position, active, cap, or the exact error text.
    std::variant<VaultQueued, std::string> expected;
  };
  std::vector<Row> rows;
  // Numbers missing from the reply take their defaults: 0 for position and active, -1 for cap.
  rows.push_back(
      {"queued alone", StandInReply::json(503, {{"queued", true}}), VaultQueued{0, 0, -1}});
  rows.push_back(
      {"queued with numbers",
       StandInReply::json(503, {{"queued", true}, {"position", -3}, {"active", 40}, {"cap", 50}}),
       VaultQueued{-3, 40, 50}});
  // 18446744073709551615 is 2^64 - 1, above the signed 64-bit maximum; 2.5 is no integer and "9"
  // is a string. Each falls back to its default, and the reply still counts as queued.
  rows.push_back({"numbers out of range or not integers",
                  StandInReply::text(503,
                                     R"({"queued":true,"position":18446744073709551615,)"
                                     R"("active":2.5,"cap":"9"})",
                                     "application/json"),
                  VaultQueued{0, 0, -1}});
  rows.push_back({"not queued", StandInReply::json(503, {{"queued", false}}),
                  std::string(R"(Server error (503): {"queued":false})")});
  rows.push_back({"not JSON", StandInReply::text(503, "down for maintenance"),
                  std::string("Server error (503): down for maintenance")});
  // The object and 300 nested arrays make 301 levels. Although `queued` is true, the reply is not
  // accepted as JSON and ends as a plain server error that quotes the body unchanged.
  const std::string deep =
      R"({"queued":true,"x":)" + std::string(300, '[') + std::string(300, ']') + "}";
  rows.push_back({"queued but nested too deeply", StandInReply::text(503, deep, "application/json"),
                  "Server error (503): " + deep});
  rows.push_back({"401 is not renewed", StandInReply::json(401, {}), std::string(kSignIn)});
  // No account secret is stored, so each round makes a single status request and uses up the one
  // reply scripted for it. The reply is moved out of its row, which is why the rows are not const.
  for (auto& row : rows) {
    SCOPED_TRACE(row.scenario);
    service.script("GET", "/api/v1/vault/status", std::move(row.reply));
    auto admission = unlock_vault_through_account(credentials, kVault, "p");
    if (auto* queued = std::get_if<VaultQueued>(&row.expected)) {
      ASSERT_TRUE(std::holds_alternative<VaultQueued>(admission));
      const auto& got = std::get<VaultQueued>(admission);
      EXPECT_EQ(got.position, queued->position);
      EXPECT_EQ(got.active, queued->active);
      EXPECT_EQ(got.cap, queued->cap);
    } else {
      ASSERT_TRUE(std::holds_alternative<VaultAdmissionFailed>(admission));
      EXPECT_EQ(std::get<VaultAdmissionFailed>(admission).error.message(),
                std::get<std::string>(row.expected));
    }
  }
  // Covers the 401 row: admission reports the sign-in text at once and does not try to renew the
  // session.
  EXPECT_EQ(service.count("POST", "/api/v1/auth/refresh"), 0u);
}

TEST_F(AccountVaultRequestTest, RequireAdmissionNamesTheQueuePosition) {
  service.script("GET", "/api/v1/vault/status",
                 StandInReply::json(503, {{"queued", true}, {"position", 3}}));
  service.script("GET", "/api/v1/vault/status",
                 StandInReply::json(503, {{"queued", true}, {"position", -2}}));
  service.script("GET", "/api/v1/vault/status", StandInReply::json(200, {}));
  // Named for queue position 3, not for the order of the calls. The position is printed as
  // received, so the next reply gives "position -2".
  auto third = require_vault_admission(credentials, kVault, "p");
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().message(), "Server is at capacity — position 3 in queue.");
  auto negative = require_vault_admission(credentials, kVault, "p");
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error().message(), "Server is at capacity — position -2 in queue.");
  EXPECT_TRUE(require_vault_admission(credentials, kVault, "p").ok());
}

TEST_F(AccountVaultRequestTest, PinRequestsSendCompactSortedBodies) {
  // Five replies for the five calls below: a true `valid`, a string in its place, no `valid` at
  // all, an empty body and a 401.
  service.script("POST", "/api/v1/auth/passcode/verify",
                 StandInReply::json(200, {{"valid", true}}));
  service.script("POST", "/api/v1/auth/passcode/verify",
                 StandInReply::json(200, {{"valid", "yes"}}));
  service.script("POST", "/api/v1/auth/passcode/verify", StandInReply::json(200, {{"other", 1}}));
  service.script("POST", "/api/v1/auth/passcode/verify", StandInReply::empty(200));
  service.script("POST", "/api/v1/auth/passcode/verify",
                 StandInReply::json(401, {{"error", "unauthorized"}}));
  service.set_default("POST", "/api/v1/auth/passcode", StandInReply::empty(204));

  // The quote in the PIN shows that the body is built by a JSON writer: 12"34 has to arrive as
  // 12\"34 and must not end the string early.
  auto valid = verify_recovery_pin(credentials, "12\"34");
  ASSERT_TRUE(valid.ok()) << valid.error().message();
  EXPECT_TRUE(*valid);
  // Only a JSON true accepts the PIN. The string "yes" and a missing field both give false without
  // an error.
  auto not_boolean = verify_recovery_pin(credentials, "1234");
  ASSERT_TRUE(not_boolean.ok());
  EXPECT_FALSE(*not_boolean);
  auto missing = verify_recovery_pin(credentials, "1234");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
  // An empty 200 is a parse error and not false, so a caller can tell a missing answer from a
  // wrong PIN.
  auto empty = verify_recovery_pin(credentials, "1234");
  ASSERT_FALSE(empty.ok());
  EXPECT_THAT(empty.error().message(), ::testing::HasSubstr("at line 1 column 1"));
  auto unauthorized = verify_recovery_pin(credentials, "1234");
  ASSERT_FALSE(unauthorized.ok());
  EXPECT_EQ(unauthorized.error().message(), kSignIn);

  // Setting the PIN needs no reply body: the empty 204 is a success.
  ASSERT_TRUE(set_recovery_pin_request(credentials, "9876").ok());

  auto verify = service.requests_to("POST", "/api/v1/auth/passcode/verify");
  EXPECT_EQ(verify[0].body, R"({"passcode":"12\"34"})");
  EXPECT_EQ(verify[0].header("content-type"), "application/json");
  EXPECT_TRUE(testing::proof_verifies(verify[0], session.installation.public_key, session.sid));
  auto set = service.requests_to("POST", "/api/v1/auth/passcode");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].body, R"({"operation":"initialize","passcode":"9876"})");
  // The 401 above was reported as it came, with no renewal and no second attempt.
  EXPECT_EQ(service.count("POST", "/api/v1/auth/refresh"), 0u);
}

TEST_F(AccountVaultRequestTest, CapsuleUploadSealsThePassphraseForItsVault) {
  service.script("POST", "/api/v1/vaults/capsule", StandInReply::json(201, {}));
  service.script("POST", "/api/v1/vaults/capsule",
                 StandInReply::json(422, {{"error", "bad pin"}, {"code", "PIN"}}));
  // The 201 counts as success. For the 422 the text joins the reply's `error` and `code`, as in
  // "bad pin [code: PIN]".
  ASSERT_TRUE(upload_vault_capsule(credentials, kVault, "capsule phrase", "2468").ok());
  auto refused = upload_vault_capsule(credentials, kVault, "capsule phrase", "2468");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "bad pin [code: PIN]");

  auto sent = service.requests_to("POST", "/api/v1/vaults/capsule");
  ASSERT_EQ(sent.size(), 2u);
  // The PIN and the vault id are in the body, while the vault passphrase appears only in the
  // sealed header.
  EXPECT_EQ(sent[0].body, std::string(R"({"passcode":"2468","vault_id":")") + kVault + "\"}");
  EXPECT_EQ(open(sent[0], "X-Velmor-Vault-Passphrase", "POST /api/v1/vaults/capsule"),
            "capsule phrase");
  EXPECT_TRUE(testing::proof_verifies(sent[0], session.installation.public_key, session.sid));
}

TEST_F(AccountVaultRequestTest, SealingNeedsAReadableAccountIdentity) {
  StoredCredentials broken = credentials.clone();
  // The envelope names the user, whose id is read from the access token; a token without dots
  // cannot be split into its parts, so sealing stops before an envelope exists.
  broken.access_token = SecretString("no-dots-here");
  auto sealed = seal_passphrase_for_account(broken, kVault, "p", "GET /api/v1/vault/export");
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(sealed.error().message(), "session token is malformed");

  // The public key is surrounded by blanks and a newline to show that it is trimmed before use.
  // Here the caller supplies the identity, so no session token is involved.
  auto account = seal_account_password_envelope(
      AccountEnvelopeContext{"  " + std::string(built_in_passphrase_public_key()) + "\n",
                             "someone@example.test", credentials.install_id.view(), 1700000000},
      "new password", "POST /api/v1/auth/account-recovery:new");
  ASSERT_TRUE(account.ok()) << account.error().message();
  // An account password belongs to no vault, so the word "account" stands in the vault's place in
  // the binding. Opening it with a vault id there would fail.
  auto opened = testing::open_passphrase_envelope_for_tests(
      *account,
      EnvelopeExpectation{"someone@example.test", "account", credentials.install_id.view(),
                          "POST /api/v1/auth/account-recovery:new"});
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(opened->created, 1700000000u);
  // A key of one blank is empty after trimming and is reported as not pinned, not as malformed.
  auto unpinned =
      seal_account_password_envelope(AccountEnvelopeContext{" ", "a", "i", 1}, "x", "l");
  ASSERT_FALSE(unpinned.ok());
  EXPECT_EQ(unpinned.error().message(),
            "the Velmor server passphrase public key is not pinned in this client build");
}

TEST(VaultPassphraseChange, UpdatesTheMapAndTheSavedPassphraseOfTheSelectedVaultOnly) {
  StoredCredentials c;
  c.vault_id = SecretString("vlt_selected");
  // Another vault's change goes into the map only; the saved passphrase belongs to the selected
  // vault.
  remember_vault_passphrase_change("vlt_other", "one", c);
  EXPECT_EQ(c.vault_passphrases.at(SecretString("vlt_other")).view(), "one");
  remember_vault_passphrase_change("vlt_selected", "two", c);
  EXPECT_TRUE(c.vault_passphrase.empty());  // none was saved, so none is now
  EXPECT_EQ(c.vault_passphrases.at(SecretString("vlt_selected")).view(), "two");
  c.vault_passphrase = SecretString("old");
  // Now a passphrase is saved for the selected vault, so the change must reach both places;
  // otherwise the old one would still be used from there.
  remember_vault_passphrase_change("vlt_selected", "three", c);
  EXPECT_EQ(c.vault_passphrase.view(), "three");
  EXPECT_EQ(c.vault_passphrases.at(SecretString("vlt_selected")).view(), "three");
  // "three" replaced "two" under the same key, which leaves one entry for each of the two vaults.
  EXPECT_EQ(c.vault_passphrases.size(), 2u);
}

}  // namespace
}  // namespace velmor::app

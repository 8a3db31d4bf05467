// Unlocking the primary vault: what reaches the service, what is stored with and without
// "remember", what the bridge holds afterwards, and a sign-out while the unlock runs.
#include "velmor/app/vaults/vault_unlock.hpp"

#include <gtest/gtest.h>

#include <shared_mutex>

#include "fixtures/bridge_fixture.hpp"
#include "velmor/app/session/account_epoch.hpp"
#include "velmor/core/records/stored_session.hpp"

namespace velmor::app {
namespace {

using nlohmann::json;
using testing::StandInReply;

// The id in the form the account reply gives it; the constant below is the same id without
// hyphens.
constexpr const char* kUnlockedVault = "vlt_0b5c7a4e-9d1f-4a53-8c1e-2f6b8d9e0a11";
constexpr const char* kUnlockedVaultBare = "vlt_0b5c7a4e9d1f4a538c1e2f6b8d9e0a11";
constexpr const char* kUnlockAccountSecret =
    "va1_00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr const char* kUnlockPassphrase = "unlock passphrase";
constexpr const char* kStatusPath = "/api/v1/vault/status";

class VaultUnlockTest : public BridgeTest {
 protected:
  void SetUp() override {
    // The secret is set before the base set-up runs with these credentials. The passphrase is
    // cleared after it and the record saved again, so each test starts from a stored record
    // without one and whatever it finds there later came from the unlock.
    credentials.account_auth_secret = SecretString(kUnlockAccountSecret);
    BridgeTest::SetUp();
    credentials.vault_passphrase = SecretString();
    ASSERT_TRUE(save_stored_credentials(credentials));
    service.set_default("GET", "/api/v1/me",
                        StandInReply::json(200, {{"id", session.sub},
                                                 {"vault_id", kUnlockedVault},
                                                 {"entitlement", {{"vault_limit", 3}}}}));
    service.set_default("GET", "/health", StandInReply::text(200, "ok"));
    service.set_default("GET", "/api/v1/messages", StandInReply::json(200, json::array()));
    service.set_default("GET", "/api/v1/vaults", StandInReply::json(200, json::array()));
    service.set_default("POST", "/api/v1/vault/account-unlock", StandInReply::json(200, json{}));
    service.set_default("GET", kStatusPath, StandInReply::json(200, {{"ok", true}}));
    start_listener();
    // Taken once everything is running, so the tests compare against the session that was active
    // just before the unlock.
    before = bridge()->phase.session;
    ASSERT_TRUE(before);
  }

  Result<ClientStatus> unlock(std::string vault_id, bool remember,
                              std::string_view passphrase = kUnlockPassphrase) {
    StatusEnvironment environment;
    environment.default_gateway_url = service.url();
    return run(unlock_vault(std::move(vault_id), SecretString(passphrase), remember, bridge(),
                            environment));
  }

  // The passphrase the bridge's active session holds for `vault_id`.
  std::optional<std::string> bridge_passphrase(std::string_view vault_id) {
    // The local copy of the pointer keeps the session alive while it is read, and the shared lock
    // keeps the cache from changing until the passphrase has been copied out. No session and no
    // entry for the vault both give nullopt.
    auto live = bridge()->phase.session;
    if (!live) return std::nullopt;
    std::shared_lock cache(live->passphrase_lock);
    auto it = live->passphrase_cache.find(vault_id);
    if (it == live->passphrase_cache.end()) return std::nullopt;
    return std::string(it->second.view());
  }

  // Equal pointers mean that the bridge was not reactivated. Holding the old session here also
  // keeps its address from being reused, so a new session can never compare equal by chance.
  std::shared_ptr<BridgeSession> before;
};

TEST_F(VaultUnlockTest, OnlyThePrimaryVaultIsUnlockedHere) {
  // A well-formed id of another vault, a plain word, and the primary id followed by a line break
  // and a header. The last one begins with the right id, so matching a prefix is not enough: the
  // id is sent as a header value, where a line break would start a new header.
  for (const char* other : {"vlt_1c8d3b5f-6e7a-4d2c-8b9f-6e5d4c3b2a10", "primary",
                            "vlt_0b5c7a4e-9d1f-4a53-8c1e-2f6b8d9e0a11\r\nX-Injected: 1"}) {
    SCOPED_TRACE(other);
    auto status = unlock(other, true);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), kUnlockPrimaryFirstText);
  }
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(bridge()->phase.session, before);
}

TEST_F(VaultUnlockTest, RememberStoresThePassphraseBothWaysAndHandsItToTheBridge) {
  // The page may name the vault by its bare UUID; it is stored under the selected id.
  auto status = unlock(kUnlockedVaultBare, true);
  ASSERT_TRUE(status.ok()) << status.error().message();

  auto checks = service.requests_to("GET", kStatusPath);
  ASSERT_EQ(checks.size(), 1u);
  // The call used the bare id, yet the header carries the hyphenated one, so the id is replaced by
  // the account's own spelling before anything is sent.
  EXPECT_EQ(checks[0].header("X-Velmor-Target-Vault-ID"), kUnlockedVault);
  auto unlocks = service.requests_to("POST", "/api/v1/vault/account-unlock");
  ASSERT_EQ(unlocks.size(), 1u);
  // The envelope is opened for this account, vault, installation and request, again with the
  // hyphenated id.
  auto sealed =
      testing::open_envelope_header(unlocks[0], "X-Velmor-Vault-Passphrase",
                                    {session.sub, kUnlockedVault, session.installation.install_id,
                                     "POST /api/v1/vault/account-unlock"});
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  EXPECT_EQ(*sealed, kUnlockPassphrase);

  StoredCredentials now = stored();
  EXPECT_EQ(now.vault_passphrase.view(), kUnlockPassphrase);
  // One entry, so the bare spelling did not become a second key for the same vault.
  ASSERT_EQ(now.vault_passphrases.size(), 1u);
  EXPECT_EQ(now.vault_passphrases.at(SecretString(kUnlockedVault)).view(), kUnlockPassphrase);
  // A different session object shows that the passphrase arrived through a reactivation.
  EXPECT_NE(bridge()->phase.session, before);
  EXPECT_EQ(bridge_passphrase(kUnlockedVault), kUnlockPassphrase);
}

// The passphrase then lives in the bridge's session alone; both places in the stored record stay
// as empty as the set-up left them.
TEST_F(VaultUnlockTest, WithoutRememberOnlyTheBridgeHoldsThePassphrase) {
  auto status = unlock(kUnlockedVault, false);
  ASSERT_TRUE(status.ok()) << status.error().message();
  StoredCredentials now = stored();
  EXPECT_TRUE(now.vault_passphrase.empty());
  EXPECT_TRUE(now.vault_passphrases.empty());
  EXPECT_EQ(bridge_passphrase(kUnlockedVault), kUnlockPassphrase);
}

TEST_F(VaultUnlockTest, AQueuedAdmissionReportsThePositionAndStoresNothing) {
  // The text reported below uses the position, 3, and leaves out the cap of 50.
  service.set_default("GET", kStatusPath,
                      StandInReply::json(503, {{"queued", true}, {"position", 3}, {"cap", 50}}));
  auto status = unlock(kUnlockedVault, true);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "Server is at capacity — position 3 in queue.");
  // Remember was asked for, but storing has to wait until the service admits the vault.
  EXPECT_TRUE(stored().vault_passphrase.empty());
  EXPECT_EQ(bridge()->phase.session, before);
}

TEST_F(VaultUnlockTest, ASignOutDuringTheUnlockLeavesTheBridgeAlone) {
  // The two rows end in different texts because only the first has a passphrase to save, and
  // saving notices the sign-out by itself; without it the unlock has to notice the change before
  // it touches the bridge.
  struct Case {
    bool remember;
    std::string_view text;
  };
  const Case cases[] = {
      {true, "You were signed out while this operation completed. Sign in again."},
      {false, kUnlockSignInChangedText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remember);
    // The previous row ended signed out, so the stored record has to be restored before another
    // unlock can begin.
    sign_in_again();
    // The sign-out completes while the service answers the admission check.
    service.script(
        "GET", kStatusPath,
        StandInReply::json(200, {{"ok", true}}).before_reply([](const testing::RecordedRequest&) {
          advance_account_epoch();
          ASSERT_TRUE(mark_signed_out());
        }));
    auto status = unlock(kUnlockedVault, c.remember);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), c.text);
    auto loaded = load_stored_credentials();
    ASSERT_TRUE(loaded.ok());
    // Loading succeeds and yields no record: the unlock finished after the sign-out and must not
    // write the credentials back.
    EXPECT_FALSE(loaded->has_value()) << "the sign-out stays";
    // Both rows compare with the session from the set-up, so neither unlock may have replaced it.
    EXPECT_EQ(bridge()->phase.session, before);
    EXPECT_NE(bridge_passphrase(kUnlockedVault), kUnlockPassphrase);
  }
}

}  // namespace
}  // namespace velmor::app

// The bridge's session built from a stored sign-in.

#include "velmor/core/session/bridge_session.hpp"

#include <gtest/gtest.h>

#include "velmor/core/build_keys.hpp"
#include "velmor/testing/test_session.hpp"

namespace velmor {
namespace {

// Checks how a stored sign-in becomes a bridge session: which records are refused, and what a good
// one puts into the session and its passphrase cache. Each test starts from a complete record made
// by the test identity and changes just the fields it is about. The cache test builds twice from
// one record and empties the passphrase map in between, so both sources of the selected vault's
// passphrase are seen.
constexpr const char* kVault = "vlt_0b5c7a4e-9d1f-4a53-8c1e-2f6b8d9e0a11";  // the record's own
constexpr const char* kVault2 = "vlt_6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a00";
constexpr const char* kVault3 = "vlt_9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

// Gives nullopt for a vault that is not cached and "" for one cached with an empty passphrase. The
// test for empty entries needs that difference.
std::optional<std::string> cached(const BridgeSession& session, std::string_view vault) {
  auto it = session.passphrase_cache.find(vault);
  if (it == session.passphrase_cache.end()) return std::nullopt;
  return std::string(it->second.view());
}

TEST(BridgeSessionFromStored, RefusesARecordWithoutItsInstallationKey) {
  testing::TestSession identity;
  struct Case {
    const char* name;
    const char* install_id;  // null: the record's own
    const char* private_key;
    const char* text;
  };
  // A null leaves the record's own value and "" empties it. "ins_00" is not empty, so it passes
  // the check for missing values and fails only when compared with the private key.
  const Case cases[] = {
      {"no install id", "", nullptr, "this session predates installation proof; sign in again"},
      {"no private key", nullptr, "", "this session predates installation proof; sign in again"},
      {"a key of another installation", "ins_00", nullptr,
       "stored installation id does not match its private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoredCredentials record = identity.credentials("http://127.0.0.1:1");
    if (c.install_id != nullptr) record.install_id = SecretString(c.install_id);
    if (c.private_key != nullptr) record.install_private_key = SecretString(c.private_key);
    auto built = bridge_session_from_stored(record);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), c.text);
  }
}

TEST(BridgeSessionFromStored, SeedsTheCacheFromTheMapFirstThenTheSelectedVault) {
  testing::TestSession identity;
  StoredCredentials record = identity.credentials("http://127.0.0.1:1/");
  // The record's own passphrase and the map's entry for kVault differ, so the cached value tells
  // which one was used.
  record.vault_passphrase = SecretString("selected-old");
  record.vault_passphrases.emplace(SecretString(kVault), SecretString("selected-new"));
  record.vault_passphrases.emplace(SecretString(kVault2), SecretString("second"));
  record.vault_passphrases.emplace(SecretString(kVault3), SecretString(""));
  auto built = bridge_session_from_stored(record);
  ASSERT_TRUE(built) << built.error().message();
  const BridgeSession& session = **built;
  // The trailing slash is still there: the session keeps the gateway URL as stored, without
  // normalising it.
  EXPECT_EQ(session.gateway_url, "http://127.0.0.1:1/");
  EXPECT_EQ(session.vault_id, kVault);
  EXPECT_EQ(session.server_passphrase_key, built_in_passphrase_public_key());
  EXPECT_EQ(cached(session, kVault), "selected-new") << "the map's entry wins";
  EXPECT_EQ(cached(session, kVault2), "second");
  EXPECT_EQ(cached(session, kVault3), std::nullopt) << "empty entries stay out";

  // Where the map has no entry for the selected vault, its passphrase fills in.
  record.vault_passphrases.clear();
  // This assignment lets go of the first session, so the reference `session` must not be used from
  // here on.
  built = bridge_session_from_stored(record);
  ASSERT_TRUE(built);
  EXPECT_EQ(cached(**built, kVault), "selected-old");
  // A session built from a record starts at generation 0 with the stored access token.
  EXPECT_EQ((*built)->state->secrets.generation, 0u);
  EXPECT_EQ((*built)->state->secrets.access_token.view(), record.access_token.view());
  EXPECT_TRUE((*built)->state->store_backed);
}

}  // namespace
}  // namespace velmor

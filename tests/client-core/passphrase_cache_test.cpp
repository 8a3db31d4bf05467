// The bridge session's cache of vault passphrases: what a reload from the stored session may put
// into it, and what a cleared session answers.

#include <gtest/gtest.h>

#include <cstdlib>

#include "velmor/core/async/runtime.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/core/session/bridge_session.hpp"
#include "velmor/testing/child_process.hpp"
#include "velmor/testing/scoped_env.hpp"
#include "velmor/testing/temp_home.hpp"
#include "velmor/testing/test_session.hpp"

namespace velmor {
namespace {

constexpr std::string_view kGateway = "http://127.0.0.1:9";
constexpr std::string_view kCacheVault = "vlt_11111111-2222-4333-8444-555555555555";

class PassphraseCache : public ::testing::Test {
 protected:
  // The environment is set before anything is saved, so that storage already uses the files under
  // the temporary home. The session is built from credentials that were saved and read back, so it
  // and the stored record describe the same sign-in.
  void SetUp() override {
    auto [name, value] = testing::no_session_bus_env();  // storage keys in the HOME's files
    ::velmor::testing::set_env(name.c_str(), value.c_str());
    ASSERT_TRUE(save_stored_credentials(identity.credentials(kGateway)));
    auto stored = load_stored_credentials();
    // Two conditions: the load itself succeeded, and it found a stored record.
    ASSERT_TRUE(stored && *stored);
    auto s = bridge_session_from_stored(**stored);
    ASSERT_TRUE(s) << s.error().message();
    session = *s;
  }

  // Stores this sign-in (or `who`) with the given passphrases.
  void store(const testing::TestSession& who, std::string_view vault_id,
             std::string_view vault_passphrase,
             std::initializer_list<std::pair<std::string_view, std::string_view>> map) {
    // Changes only the stored record and leaves the session alone, so these passphrases can reach
    // the cache only through a reload. The single passphrase belongs to the vault named by
    // vault_id, while the map holds one for each vault id.
    StoredCredentials c = who.credentials(kGateway);
    c.vault_id = SecretString(vault_id);
    c.vault_passphrase = SecretString(vault_passphrase);
    for (const auto& [id, passphrase] : map)
      passphrase_map_insert(c.vault_passphrases, id, passphrase);
    ASSERT_TRUE(save_stored_credentials(c));
  }

  // Copies the passphrase out into a plain string so that it can be compared with literals; no
  // value means that the session has no passphrase for this vault.
  std::optional<std::string> cached(std::string_view vault_id) {
    auto found = rt.block_on(cached_vault_passphrase(session, std::string(vault_id)));
    if (!found) return std::nullopt;
    return std::string(found->view());
  }

  // Members are destroyed in reverse order, so the temporary home outlives the runtime and the
  // session that work with it.
  testing::TempHome home;
  testing::TestSession identity;
  Runtime rt;
  std::shared_ptr<BridgeSession> session;
};

TEST_F(PassphraseCache, ReloadsThisSignInsPassphrases) {
  struct Case {
    const char* name;
    std::string_view vault_passphrase;
    std::pair<std::string_view, std::string_view> entry;
    std::optional<std::string> expected;
  };
  // The rows fix the precedence: a non-empty map entry first, then the stored vault_passphrase,
  // then nothing. An empty entry counts as missing, and an entry for another vault is not used for
  // this one.
  const Case cases[] = {
      {"map entry", "", {kCacheVault, "mapped"}, "mapped"},
      {"map entry wins over vault_passphrase", "legacy", {kCacheVault, "mapped"}, "mapped"},
      {"empty map entry, stored vault_passphrase", "legacy", {kCacheVault, ""}, "legacy"},
      {"vault_passphrase only", "legacy", {"vlt_other", "x"}, "legacy"},
      {"nothing for this vault", "", {"vlt_other", "x"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called by hand because the framework runs it just once per test. Without a new session, the
    // "mapped" cached in an earlier row could answer for a later one.
    SetUp();  // a fresh session with an empty cache
    store(identity, kCacheVault, c.vault_passphrase, {c.entry});
    EXPECT_EQ(cached(kCacheVault), c.expected);
  }
}

TEST_F(PassphraseCache, AnotherSignInsPassphrasesNeverEnter) {
  // The other sign-in differs in account and session family but names the same vault, so only the
  // identity check can keep its passphrase out.
  testing::TestSession other;
  other.sub = "usr_other_account";
  other.sid = "sid_other_family";
  store(other, kCacheVault, "theirs", {{kCacheVault, "theirs"}});
  EXPECT_EQ(cached(kCacheVault), std::nullopt);

  // Nothing of theirs stayed behind: with this sign-in stored again (and no passphrase), the
  // cache still answers none.
  store(identity, kCacheVault, "", {});
  EXPECT_EQ(cached(kCacheVault), std::nullopt);
}

TEST_F(PassphraseCache, AClearedSessionAnswersNone) {
  store(identity, kCacheVault, "", {{kCacheVault, "mine"}});
  // Makes sure that the session does hold a passphrase first; otherwise the empty answer after
  // clearing would prove nothing.
  ASSERT_EQ(cached(kCacheVault), "mine");
  rt.block_on(clear_cached_session(session));
  EXPECT_EQ(cached(kCacheVault), std::nullopt);
  // The cache is read under its lock, here a shared one. It is taken after the last lookup has
  // finished, so this thread does not hold it while the runtime is working.
  std::shared_lock lock(session->passphrase_lock);
  EXPECT_TRUE(session->passphrase_cache.empty());
}

}  // namespace
}  // namespace velmor

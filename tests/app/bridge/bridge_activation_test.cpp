// The bridge session's life: activation from the stored sign-in, its refusals, the drain and
// what it leaves behind, deactivation, reactivation and the passphrase refresh.

#include "velmor/app/bridge/bridge_activation.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <chrono>

#include "fixtures/bridge_fixture.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/testing/record_fixture.hpp"

namespace velmor::app {
namespace {

using namespace std::chrono_literals;

// Takes a bridge manager through activation, drain, deactivation and reactivation in the test
// process, and checks the phase, the active session and the wiping of sessions that were replaced
// or ended. Most tasks run to their end through run(); two tests start several on one strand
// instead, to fix the order in which they wait for activation_lock. Two values turn late work
// away: signing_out, set by a drain and lifted by a sign-in, and session_generation, which tells a
// caller that noted an older number that the session has changed.
class BridgeActivationTest : public BridgeTest {
 protected:
  // The session is read under the shared phase lock, and the returned pointer keeps the object
  // alive after the manager lets go of it. That is how tests can still look at a session that was
  // replaced.
  std::shared_ptr<BridgeSession> active_session() {
    auto m = bridge();
    return run(
        [](std::shared_ptr<BridgeManager> m) -> asio::awaitable<std::shared_ptr<BridgeSession>> {
          auto read = co_await m->phase_lock.lock_shared();
          co_return m->phase.session;
        }(m));
  }

  // ASSERT_TRUE leaves only this helper: a failed save is reported, but the calling test goes on.
  void save(const StoredCredentials& record) { ASSERT_TRUE(save_stored_credentials(record)); }
};

TEST_F(BridgeActivationTest, ActivationMakesTheStoredSignInTheActiveSession) {
  // Plants an error under its own lock, so that the check after the activation has something to
  // see cleared.
  run([](std::shared_ptr<BridgeManager> m) -> asio::awaitable<void> {
    auto write = co_await m->last_error_lock.lock();
    m->last_error = "an earlier listener failure";
  }(bridge()));

  auto activated = run(activate_bridge_session(bridge()));
  ASSERT_TRUE(activated.ok()) << activated.error().message();
  EXPECT_EQ(phase(), BridgePhaseKind::ready);
  auto session = active_session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->gateway_url, service.url());
  EXPECT_FALSE(bridge()->last_error) << "a successful activation clears the listener's error";
  EXPECT_EQ(service.requests().size(), 0u) << "activation sends nothing";
}

TEST_F(BridgeActivationTest, ActivationRefusalsLeaveThePhaseAsItWas) {
  struct Case {
    const char* name;
    std::function<void(StoredCredentials&)> change;  // null: `stored_bytes`, or nothing stored
    std::string_view text;
    const char* stored_bytes = nullptr;  // the record file's content instead of a record
  };
  const std::vector<Case> cases = {
      {"no way to open the vault",
       [](StoredCredentials& c) {
         // Any one of these three can be enough to open the vault, as the unlock test below shows,
         // so the case has to clear them all.
         c.vault_passphrase = SecretString();
         c.account_auth_secret = SecretString();
         c.vault_passphrases.clear();
       },
       kVaultNotUnlockableText},
      {"an unreadable record", nullptr, kSessionUnreadableText, "not a record"},
      // Last: a sign-out hides every later save until a sign-in.
      {"nothing stored", nullptr, kSignInFirstText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.change) {
      StoredCredentials record = credentials.clone();
      c.change(record);
      save(record);
    } else if (c.stored_bytes) {
      testing::write_file(home.program_dir() / "client_credentials.json", c.stored_bytes);
    } else {
      // A usable record is saved before the marker is written, so the refusal shows that the
      // marker outweighs a stored record.
      save(credentials);
      ASSERT_TRUE(mark_signed_out());
    }
    auto activated = run(activate_bridge_session(bridge()));
    ASSERT_FALSE(activated.ok());
    EXPECT_EQ(activated.error().message(), c.text);
    // No case here has activated a session, so the phase that must be left alone is signed_out.
    EXPECT_EQ(phase(), BridgePhaseKind::signed_out);
  }
}

TEST_F(BridgeActivationTest, EachWayToOpenTheVaultPassesTheUnlockTest) {
  // Every record below is cloned from this one and gains a single change, so each result can be
  // put down to that change.
  StoredCredentials none = credentials.clone();
  none.vault_passphrase = SecretString();
  EXPECT_FALSE(can_unlock_vault_on_device(none));

  StoredCredentials auth = none.clone();
  auth.account_auth_secret = SecretString("account auth secret");
  EXPECT_TRUE(can_unlock_vault_on_device(auth));

  StoredCredentials saved = none.clone();
  // The entry is filed under the record's own vault id, which is what makes it count.
  passphrase_map_insert(saved.vault_passphrases, saved.vault_id.view(), "saved for the vault");
  EXPECT_TRUE(can_unlock_vault_on_device(saved));

  StoredCredentials other = none.clone();
  // An entry for another vault does not help: the lookup depends on the id, not on the map having
  // content.
  passphrase_map_insert(other.vault_passphrases, "vlt_22222222-2222-4222-8222-222222222222",
                        "another vault's");
  EXPECT_FALSE(can_unlock_vault_on_device(other));

  StoredCredentials empty_entry = none.clone();
  passphrase_map_insert(empty_entry.vault_passphrases, empty_entry.vault_id.view(), "");
  EXPECT_FALSE(can_unlock_vault_on_device(empty_entry));
}

TEST_F(BridgeActivationTest, ARecordWithoutInstallationKeyEndsTheActiveSessionAndWipesIt) {
  // A session must be active first, so that the failure below has something to end.
  ASSERT_TRUE(run(activate_bridge_session(bridge())).ok());
  auto old = active_session();
  ASSERT_TRUE(old);

  StoredCredentials record = credentials.clone();
  // The vault passphrase stays in place, so the record gets past the vault check and fails over
  // the missing installation key, with a different text.
  record.install_id = SecretString();
  record.install_private_key = SecretString();
  save(record);
  auto activated = run(activate_bridge_session(bridge()));
  ASSERT_FALSE(activated.ok());
  EXPECT_EQ(activated.error().message(), kActivationFailedText);
  EXPECT_EQ(phase(), BridgePhaseKind::signed_out);
  // The pointer taken earlier keeps the old session readable. The flag and the token are checked
  // separately, because the flag alone would not show that the secrets are gone.
  EXPECT_TRUE(old->cleared.load()) << "the old session's secrets are wiped";
  EXPECT_TRUE(old->state->secrets.access_token.empty());
}

TEST_F(BridgeActivationTest, DrainRefusesActivationUntilASignInClearsIt) {
  ASSERT_TRUE(run(activate_bridge_session(bridge())).ok());
  auto old = active_session();
  const auto started = std::chrono::steady_clock::now();
  run(drain_bridge(bridge()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "no listener: nothing to wait for";
  EXPECT_EQ(phase(), BridgePhaseKind::draining);
  EXPECT_TRUE(bridge()->signing_out.load());
  EXPECT_EQ(bridge()->session_generation.load(), 1u);
  EXPECT_TRUE(old->cleared.load());

  run(deactivate_bridge(bridge()));
  EXPECT_EQ(phase(), BridgePhaseKind::signed_out);
  EXPECT_TRUE(bridge()->signing_out.load()) << "deactivation leaves the flag alone";
  // The number is the same as right after the drain, so the drain counts as a change of session
  // and the deactivation does not.
  EXPECT_EQ(bridge()->session_generation.load(), 1u);

  auto activated = run(activate_bridge_session(bridge()));
  ASSERT_FALSE(activated.ok());
  // The phase is already back to signed_out, so the refusal comes from signing_out. Lifting that
  // flag is the only change before the activation below succeeds with the same stored record.
  EXPECT_EQ(activated.error().message(), kSignInFirstText) << "although a stored sign-in exists";

  bridge()->signing_out.exchange(false);  // what a sign-in does
  EXPECT_TRUE(run(activate_bridge_session(bridge())).ok());
}

TEST_F(BridgeActivationTest, ADrainWhileAnActivationWaitsMakesItFail) {
  // One strand, so the three tasks queue for the lock in the order they are started.
  auto strand = asio::make_strand(runtime->executor());
  // Holding the lock from outside makes both tasks below wait, the drain first in line and the
  // activation behind it.
  auto holder = run(bridge()->activation_lock.lock());
  auto drained = asio::co_spawn(strand, drain_bridge(bridge()), asio::use_future);
  auto activated = asio::co_spawn(strand, activate_bridge_session(bridge()), asio::use_future);
  // Both have reached the lock once a later task on the strand has run.
  asio::co_spawn(
      strand, []() -> asio::awaitable<void> { co_return; }(), asio::use_future)
      .get();
  // The drain now runs first and the activation gets the lock after it. The activation began
  // before the drain, so it reports a changed session; one begun after a drain is told to sign in
  // first, as in the test above.
  holder.unlock();
  drained.get();
  auto outcome = activated.get();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message(), kSessionChangedText);
}

TEST_F(BridgeActivationTest, CallersThatSawSignedOutTogetherShareOneSessionASignInReplacesIt) {
  // Two requests (or a request and the listener start) found the bridge signed out and queue
  // for the lock together; between them, a look at the session the first one made.
  auto strand = asio::make_strand(runtime->executor());
  auto holder = run(bridge()->activation_lock.lock());
  auto first = asio::co_spawn(
      strand, activate_bridge_session(bridge(), ActivationMode::if_signed_out), asio::use_future);
  // This task takes activation_lock too, which places it between the two activations: it reads the
  // session after the first has finished and before the second starts. Without it, a second caller
  // that replaced the session could go unnoticed.
  auto made_first = asio::co_spawn(
      strand,
      [](std::shared_ptr<BridgeManager> m) -> asio::awaitable<std::shared_ptr<BridgeSession>> {
        auto held = co_await m->activation_lock.lock();
        auto read = co_await m->phase_lock.lock_shared();
        co_return m->phase.session;
      }(bridge()),
      asio::use_future);
  // By the time this call gets the lock the phase is ready, so if_signed_out makes it succeed
  // without building a new session.
  auto second = asio::co_spawn(
      strand, activate_bridge_session(bridge(), ActivationMode::if_signed_out), asio::use_future);
  asio::co_spawn(
      strand, []() -> asio::awaitable<void> { co_return; }(), asio::use_future)
      .get();
  holder.unlock();
  ASSERT_TRUE(first.get().ok());
  const auto in_use = made_first.get();
  ASSERT_TRUE(in_use);
  ASSERT_TRUE(second.get().ok());
  EXPECT_TRUE(active_session() == in_use) << "the second caller keeps the session the first made";
  EXPECT_FALSE(in_use->cleared.load());
  // A second activation that wiped the shared session would break the first caller's requests, so
  // the token must still be there.
  EXPECT_FALSE(in_use->state->secrets.access_token.empty());

  // The same ready phase does not stop replace, which builds a new session and wipes the one in
  // use.
  ASSERT_TRUE(run(activate_bridge_session(bridge(), ActivationMode::replace)).ok());
  EXPECT_TRUE(active_session() != in_use) << "a sign-in's activation replaces it";
  EXPECT_TRUE(in_use->cleared.load());
}

TEST_F(BridgeActivationTest, CheckSessionUnchangedFailsAfterADrainOrWhileDraining) {
  const std::uint64_t noted = bridge()->session_generation.load();
  EXPECT_TRUE(run(check_session_unchanged(bridge(), noted)).ok());
  run(drain_bridge(bridge()));
  EXPECT_EQ(run(check_session_unchanged(bridge(), noted)).error().message(), kSessionChangedText);
  // Suppose noted is 0 and the drain raises the number to 1. The check above fails on the number,
  // while noted + 1 matches it, so here only the draining phase can cause the refusal.
  EXPECT_EQ(run(check_session_unchanged(bridge(), noted + 1)).error().message(),
            kSessionChangedText)
      << "the phase is still draining";
}

TEST_F(BridgeActivationTest, ReactivationReplacesTheSessionWhileHoldersKeepTheirs) {
  ASSERT_TRUE(run(activate_bridge_session(bridge())).ok());
  // Stands for a request that still holds the session while it is being replaced.
  auto running_request_holds = active_session();
  const std::uint64_t noted = bridge()->session_generation.load();

  StoredCredentials updated = credentials.clone();
  passphrase_map_insert(updated.vault_passphrases, "vlt_22222222-2222-4222-8222-222222222222",
                        "second vault");
  // No drain has happened since the number was noted, so it still matches and the reactivation may
  // go ahead.
  auto reactivated = run(reactivate_bridge_session(bridge(), std::move(updated), noted));
  ASSERT_TRUE(reactivated.ok()) << reactivated.error().message();
  auto now_active = active_session();
  EXPECT_NE(now_active, running_request_holds);
  // A holder keeps the object but not its secrets: replacement wipes the old session even while
  // someone points to it.
  EXPECT_TRUE(running_request_holds->cleared.load());
  EXPECT_FALSE(now_active->cleared.load());

  run(drain_bridge(bridge()));
  StoredCredentials late = credentials.clone();
  // The drain has made the noted number stale, so a record prepared before it can no longer bring
  // a session back.
  auto refused = run(reactivate_bridge_session(bridge(), std::move(late), noted));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), kSessionChangedText);
}

TEST_F(BridgeActivationTest, RefreshCopiesOnlyMissingPassphrasesOfTheSameAccount) {
  const std::string v2 = "vlt_22222222-2222-4222-8222-222222222222";
  const std::string v3 = "vlt_33333333-3333-4333-8333-333333333333";
  // The active session is built from this record and so knows passphrases for both extra vaults;
  // the record refreshed below has its own for v2 and none for v3.
  StoredCredentials stored_record = credentials.clone();
  passphrase_map_insert(stored_record.vault_passphrases, v2, "cached two");
  passphrase_map_insert(stored_record.vault_passphrases, v3, "cached three");
  save(stored_record);
  ASSERT_TRUE(run(activate_bridge_session(bridge())).ok());

  StoredCredentials record = credentials.clone();
  passphrase_map_insert(record.vault_passphrases, v2, "the record's own");
  // The record is changed in place through the reference. run() waits for the task to end, so the
  // local record outlives it.
  run(refresh_bridge_vault_access(bridge(), record));
  // The two texts for v2 differ on purpose: a refresh that overwrote entries would leave "cached
  // two" here.
  EXPECT_EQ(record.vault_passphrases.find(v2)->second.view(), "the record's own");
  ASSERT_NE(record.vault_passphrases.find(v3), record.vault_passphrases.end());
  EXPECT_EQ(record.vault_passphrases.find(v3)->second.view(), "cached three");

  testing::TestSession other_account;
  // A different sub makes this another account, although it uses the same gateway.
  other_account.sub = "usr_someone_else";
  StoredCredentials foreign = other_account.credentials(service.url());
  run(refresh_bridge_vault_access(bridge(), foreign));
  EXPECT_TRUE(foreign.vault_passphrases.empty()) << "another account's record gets nothing";

  // The account matches again, so the empty map afterwards is due to the drain: there is no
  // session left to copy from.
  run(drain_bridge(bridge()));
  StoredCredentials after_drain = credentials.clone();
  run(refresh_bridge_vault_access(bridge(), after_drain));
  EXPECT_TRUE(after_drain.vault_passphrases.empty());
}

}  // namespace
}  // namespace velmor::app

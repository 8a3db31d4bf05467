/*
 * Moves the bridge between its signed-out, ready and draining phases. An activation takes the
 * activation lock, checks that no drain overtook it, and turns a stored record into the ready
 * session through prove_bridge_activation. drain_bridge turns new requests away and waits for the
 * running ones, and deactivate_bridge drops the session. The activation lock orders whole
 * transitions and is taken before the phase lock, which guards the phase and its session.
 */
#include "velmor/app/bridge/bridge_activation.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <utility>

#include "velmor/core/async/runtime.hpp"
#include "velmor/core/records/stored_session.hpp"

namespace velmor::app {

namespace {

BridgeOutcome fail_with(std::string_view text) {
  return err(ClientError(std::string(text)));
}

// Replaces the phase and wipes the session it held, outside the phase lock.
asio::awaitable<void> replace_phase(BridgeManager& manager, BridgePhase next) {
  // Holds the old session past the end of the block, so that clearing it, which may suspend, does
  // not keep readers of the phase waiting.
  std::shared_ptr<BridgeSession> previous;
  {
    auto write = co_await manager.phase_lock.lock();
    if (manager.phase.kind == BridgePhaseKind::ready) previous = std::move(manager.phase.session);
    manager.phase = std::move(next);
  }
  if (previous) co_await clear_cached_session(std::move(previous));
}

}  // namespace

asio::awaitable<Result<std::optional<StoredCredentials>>> load_stored_sign_in() {
  // An exception from the blocking step becomes a ClientError, so callers have one kind of failure
  // to check.
  try {
    auto load = [] { return load_stored_credentials(); };
    auto loaded = co_await run_blocking(std::move(load));
    co_return loaded;
  } catch (const std::exception& e) {
    co_return err(ClientError(ErrorSource::task, 0, e.what()));
  }
}

bool can_unlock_vault_on_device(const StoredCredentials& record) {
  if (!record.account_auth_secret.empty() || !record.vault_passphrase.empty()) return true;
  // Only the selected vault's entry counts: with vault A selected and a passphrase for B alone,
  // the answer is false.
  auto saved = record.vault_passphrases.find(record.vault_id.view());
  return saved != record.vault_passphrases.end() && !saved->second.empty();
}

// Call this with activation_lock held; otherwise a drain could begin right after the check and the
// answer would be out of date.
asio::awaitable<BridgeOutcome> check_session_unchanged(std::shared_ptr<BridgeManager> manager,
                                                       std::uint64_t noted_generation) {
  if (manager->session_generation.load() != noted_generation) {
    co_return fail_with(kSessionChangedText);
  }
  const BridgePhaseKind phase = co_await read_bridge_phase(manager);
  if (phase == BridgePhaseKind::draining) {
    co_return fail_with(kSessionChangedText);
  }
  co_return BridgeOutcome();
}

asio::awaitable<BridgeOutcome> activate_bridge_session(std::shared_ptr<BridgeManager> manager,
                                                       ActivationMode mode) {
  if (manager->signing_out.load()) co_return fail_with(kSignInFirstText);
  // Noted before waiting for the lock, to reveal a drain that ran meanwhile: if 4 is noted and the
  // drain raises the count to 5, the check below ends this activation with kSessionChangedText.
  const std::uint64_t noted = manager->session_generation.load();
  auto held = co_await manager->activation_lock.lock();
  auto unchanged = co_await check_session_unchanged(manager, noted);
  if (!unchanged) co_return unchanged;
  // Tested again because a drain can raise the flag after the first test but before the generation
  // is noted, and then the generations match.
  if (manager->signing_out.load()) co_return fail_with(kSignInFirstText);
  // Every phase change holds `activation_lock`, so a `ready` seen here stays until it is released.
  if (mode == ActivationMode::if_signed_out) {
    // Several requests may queue here at once while signed out; the first one activates, and the
    // others find `ready` and succeed without loading the record again.
    const BridgePhaseKind phase = co_await read_bridge_phase(manager);
    if (phase == BridgePhaseKind::ready) co_return BridgeOutcome();
  }

  auto loaded = co_await load_stored_sign_in();
  if (!loaded) co_return fail_with(kSessionUnreadableText);
  if (!loaded->has_value()) co_return fail_with(kSignInFirstText);
  StoredCredentials record = std::move(**loaded);
  if (!can_unlock_vault_on_device(record)) {
    zeroize_stored_credentials(record);
    co_return fail_with(kVaultNotUnlockableText);
  }
  BridgeOutcome proven = co_await prove_bridge_activation(manager, std::move(record));
  co_return proven;
}

// Takes a record the caller already has, with the generation the caller noted when it began. The
// record is wiped on every refusal, since it holds live credentials.
asio::awaitable<BridgeOutcome> reactivate_bridge_session(std::shared_ptr<BridgeManager> manager,
                                                         StoredCredentials record,
                                                         std::uint64_t noted_generation) {
  auto held = co_await manager->activation_lock.lock();
  auto unchanged = co_await check_session_unchanged(manager, noted_generation);
  if (!unchanged) {
    zeroize_stored_credentials(record);
    co_return unchanged;
  }
  if (manager->signing_out.load()) {
    zeroize_stored_credentials(record);
    co_return fail_with(kSignInFirstText);
  }
  BridgeOutcome proven = co_await prove_bridge_activation(manager, std::move(record));
  co_return proven;
}

// The caller must hold activation_lock, as both callers here do; this function does not take it
// itself.
asio::awaitable<BridgeOutcome> prove_bridge_activation(std::shared_ptr<BridgeManager> manager,
                                                       StoredCredentials record) {
  auto built = bridge_session_from_stored(record);
  // Wiped before the result is looked at, so success and failure both leave this record empty.
  zeroize_stored_credentials(record);
  if (!built) {
    // The inner failure names key material; the page only learns that activation failed.
    BridgePhase signed_out;
    // This also drops a ready session that the failed activation was meant to replace.
    co_await replace_phase(*manager, std::move(signed_out));
    co_return fail_with(kActivationFailedText);
  }
  BridgePhase ready(BridgePhaseKind::ready, std::move(*built));
  co_await replace_phase(*manager, std::move(ready));
  {
    // A working activation clears the recorded error, so that a later status does not show an old
    // one.
    auto write = co_await manager->last_error_lock.lock();
    manager->last_error.reset();
  }
  co_return BridgeOutcome();
}

asio::awaitable<void> drain_bridge(std::shared_ptr<BridgeManager> manager) {
  auto held = co_await manager->activation_lock.lock();
  // The flag goes up before the generation changes, so an activation that starts between the two
  // steps is already refused by the flag.
  manager->signing_out.exchange(true);
  manager->session_generation.fetch_add(1);
  std::shared_ptr<BridgeSession> previous;
  {
    auto write = co_await manager->phase_lock.lock();
    if (manager->phase.kind == BridgePhaseKind::ready) previous = std::move(manager->phase.session);
    manager->phase = BridgePhase(BridgePhaseKind::draining, nullptr);
  }

  // Requests already running finish with their own session references; new ones see
  // `draining` and are refused.
  const auto executor = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + manager->options().drain_limit;
  // Ends when no request is running or at the deadline, whichever comes first: with a limit of 1 s
  // and a poll of 100 ms, a stuck request holds the drain for about ten rounds. The activation
  // lock stays held throughout, so activations wait too.
  while (true) {
    const auto snapshot = co_await bridge_listener_snapshot(manager);
    if (snapshot.inflight_requests == 0 || std::chrono::steady_clock::now() >= deadline) break;
    asio::steady_timer pause(executor, manager->options().drain_poll);
    co_await pause.async_wait(asio::use_awaitable);
  }
  // Cleared only after the wait, so requests that end within the limit keep a usable session.
  if (previous) co_await clear_cached_session(std::move(previous));
}

asio::awaitable<void> deactivate_bridge(std::shared_ptr<BridgeManager> manager) {
  auto held = co_await manager->activation_lock.lock();
  // Moved out under the phase lock but released after it, so a wipe on the last release does not
  // run while the lock is held.
  std::shared_ptr<BridgeSession> previous;
  {
    auto write = co_await manager->phase_lock.lock();
    previous = std::move(manager->phase.session);
    manager->phase = BridgePhase();
  }
  // Its secrets are wiped when the last request holding it lets go.
  previous.reset();
}

asio::awaitable<void> refresh_bridge_vault_access(std::shared_ptr<BridgeManager> manager,
                                                  StoredCredentials& record) {
  // The shared lock is kept through the comparison and the merge, so the phase cannot be replaced
  // between them.
  auto read = co_await manager->phase_lock.lock_shared();
  if (manager->phase.kind != BridgePhaseKind::ready || !manager->phase.session) co_return;
  auto session = manager->phase.session;
  const bool same_account = co_await session_matches_stored(session, record);
  // Passphrases of a different account must not reach the live session.
  if (!same_account) co_return;
  merge_vault_passphrases(*session, record.vault_passphrases);
}

}  // namespace velmor::app

/*
 * Answers the page's status and restart requests for the bridge. Both first make sure a listener
 * runs and try to activate a signed-out bridge, then gather a BridgeStatus from the listener, the
 * phase and the recorded error. Status reports whatever phase it finds, while restart fails unless
 * the listener runs and the phase is ready.
 */
#include "velmor/app/bridge/bridge_commands.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "velmor/app/bridge/bridge_activation.hpp"

namespace velmor::app {

std::string serialize_bridge_status(const BridgeStatus& status) {
  nlohmann::ordered_json out;
  out["active_connections"] = status.active_connections;
  out["inflight_requests"] = status.inflight_requests;
  // Written as null when there is no error, so the key is present in each answer.
  out["last_error"] = status.last_error ? nlohmann::ordered_json(*status.last_error)
                                        : nlohmann::ordered_json(nullptr);
  out["phase"] = bridge_phase_text(status.phase);
  out["route_changes"] = status.route_changes;
  out["running"] = status.running;
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

asio::awaitable<void> activate_if_signed_out(std::shared_ptr<BridgeManager> manager) {
  // A cheap early exit; activate_bridge_session looks again under its lock, so a phase that turns
  // ready in between does no harm.
  const BridgePhaseKind phase = co_await read_bridge_phase(manager);
  if (phase != BridgePhaseKind::signed_out) co_return;
  // The outcome is dropped because callers read the phase afterwards, which shows whether it
  // worked.
  auto activated = co_await activate_bridge_session(manager, ActivationMode::if_signed_out);
  (void)activated;
}

// The manager's recorded error wins; the listener's own is used only when there is none.
asio::awaitable<std::optional<std::string>> bridge_last_error(
    std::shared_ptr<BridgeManager> manager) {
  {
    auto read = co_await manager->last_error_lock.lock_shared();
    if (manager->last_error) co_return manager->last_error;
  }
  // The error lock is released before this one is taken. start_bridge_listener takes them in the
  // opposite order, listener first, so holding both here could deadlock.
  auto held = co_await manager->listener_lock.lock();
  std::optional<std::string> own;
  if (manager->listener) own = manager->listener->status()->snapshot().last_error;
  co_return own;
}

// Each part is read under its own lock, one after another, so the phase can change after the
// listener's counts were taken.
asio::awaitable<BridgeStatus> bridge_status(std::shared_ptr<BridgeManager> manager) {
  const auto listener = co_await bridge_listener_snapshot(manager);
  BridgeStatus status;
  status.running = listener.running;
  status.active_connections = listener.active_connections;
  status.inflight_requests = listener.inflight_requests;
  status.phase = co_await read_bridge_phase(manager);
  status.last_error = co_await bridge_last_error(manager);
  status.route_changes = manager->route_changes.load();
  co_return status;
}

asio::awaitable<Result<BridgeStatus>> client_bridge_status(std::shared_ptr<EventSink> events,
                                                           std::shared_ptr<BridgeManager> manager) {
  VELMOR_CO_RETURN_IF_ERROR(co_await start_bridge_listener(std::move(events), manager));
  co_await activate_if_signed_out(manager);
  BridgeStatus status = co_await bridge_status(manager);
  co_return status;
}

// A listener that already runs is left running; only a stopped one is started anew.
asio::awaitable<Result<BridgeStatus>> client_bridge_restart(
    std::shared_ptr<EventSink> events, std::shared_ptr<BridgeManager> manager) {
  VELMOR_CO_RETURN_IF_ERROR(co_await start_bridge_listener(std::move(events), manager));
  co_await activate_if_signed_out(manager);
  const auto listener = co_await bridge_listener_snapshot(manager);
  if (!listener.running) {
    auto last = co_await bridge_last_error(manager);
    co_return err(ClientError(last ? std::move(*last) : std::string(kListenerNotRunningText)));
  }
  const BridgePhaseKind phase = co_await read_bridge_phase(manager);
  switch (phase) {
    // Still signed out after the attempt above means that the activation failed, so the user has
    // to sign in.
    case BridgePhaseKind::signed_out:
      co_return err(ClientError(std::string(kSignInFirstText)));
    case BridgePhaseKind::draining:
      co_return err(ClientError(std::string(kBridgeDrainingText)));
    case BridgePhaseKind::ready:
      break;
  }
  BridgeStatus status = co_await bridge_status(manager);
  co_return status;
}

}  // namespace velmor::app

#pragma once
// The page's view of the local MCP bridge: the status it polls and the restart it asks for
// when the user wants to reconnect. Both first make sure that a listener runs and that the
// bridge is active for the stored sign-in, so a stopped listener or a lost session comes back
// within one poll. A running listener is never stopped or replaced.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/app/bridge/bridge_manager.hpp"
#include "velmor/app/commands/event_sink.hpp"
#include "velmor/base/result.hpp"

namespace velmor::app {

inline constexpr std::string_view kListenerNotRunningText =
    "The local MCP bridge listener is not running.";
inline constexpr std::string_view kBridgeDrainingText =
    "The local connection is finishing a sign-out. Try again in a moment.";

// The counts and `running` come from one copy of the listener's status; `phase` and
// `last_error` are read after it, each under its own lock.
struct BridgeStatus {
  BridgeStatus() {}
  std::uint64_t active_connections = 0;
  std::uint64_t inflight_requests = 0;
  std::optional<std::string> last_error;
  BridgePhaseKind phase = BridgePhaseKind::signed_out;
  // The manager's `route_changes`.
  std::uint64_t route_changes = 0;
  bool running = false;
};

// Compact JSON, members in alphabetical order (`last_error` null when absent).
std::string serialize_bridge_status(const BridgeStatus& status);

// Activates the bridge when it is signed out; the activation's failure is dropped.
asio::awaitable<void> activate_if_signed_out(std::shared_ptr<BridgeManager> manager);

// The manager's last start failure, else the current listener's own last error.
asio::awaitable<std::optional<std::string>> bridge_last_error(
    std::shared_ptr<BridgeManager> manager);

asio::awaitable<BridgeStatus> bridge_status(std::shared_ptr<BridgeManager> manager);

// `client_bridge_status`: fails only when the listener cannot be started.
asio::awaitable<Result<BridgeStatus>> client_bridge_status(std::shared_ptr<EventSink> events,
                                                           std::shared_ptr<BridgeManager> manager);

// `client_bridge_restart`: also fails when the listener still does not run, or the bridge is
// signed out or draining afterwards.
asio::awaitable<Result<BridgeStatus>> client_bridge_restart(std::shared_ptr<EventSink> events,
                                                            std::shared_ptr<BridgeManager> manager);

}  // namespace velmor::app

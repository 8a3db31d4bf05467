#pragma once
// The bridge manager: the one piece of state the program keeps for its local MCP bridge. The
// setup hook makes it once, registers it as the commands' managed state and spawns
// `start_bridge_task`, which claims the switchboard's endpoint, tells the page whether that
// worked and activates the bridge for a stored sign-in. The same shared record is the request
// handler of every adapter connection (`handle`), so the handler, the bridge commands and the
// account and vault commands all work on one record.
//
// Lock order: `activation_lock` before `phase_lock`; `listener_lock` before `last_error_lock`;
// `listener_lock` is released before `phase_lock` is taken, and no `phase_lock` hold ever waits
// for `listener_lock`.
//
// Shutdown: the running listener keeps a reference to the manager (its handler), so the owner
// first calls `stop_bridge_listener` while the run time still runs, then ends the run time (the
// connections release their references), then drops the manager.

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/app/commands/event_sink.hpp"
#include "velmor/base/result.hpp"
#include "velmor/core/async/async_mutex.hpp"
#include "velmor/core/async/async_rw_lock.hpp"
#include "velmor/core/net/http_client.hpp"
#include "velmor/core/routing/switchboard_secret_source.hpp"
#include "velmor/core/session/bridge_session.hpp"
#include "velmor/ipc/listener_status.hpp"
#include "velmor/ipc/messages.hpp"
#include "velmor/ipc/request_handler.hpp"
#include "velmor/ipc/switchboard_listener.hpp"
#include "velmor/ipc/switchboard_secret.hpp"

namespace velmor::app {

enum class BridgePhaseKind { signed_out, ready, draining };

// "signed_out", "ready" or "draining": the bridge status's text.
std::string_view bridge_phase_text(BridgePhaseKind kind);

struct BridgePhase {
  // Not an aggregate: g++ 12 mishandles aggregate temporaries around co_await (runtime.hpp).
  BridgePhase() {}
  BridgePhase(BridgePhaseKind k, std::shared_ptr<BridgeSession> s)
      : kind(k), session(std::move(s)) {}

  BridgePhaseKind kind = BridgePhaseKind::signed_out;
  std::shared_ptr<BridgeSession> session;  // set only while `ready`
};

// The longest reply of the service that the bridge hands on: what one answer frame carries.
inline constexpr std::size_t kForwardedReplyLimit = ipc::kMaxPayloadLen;

inline constexpr int kListenerStartAttempts = 8;
inline constexpr std::chrono::milliseconds kListenerRetryDelay{150};

inline constexpr std::string_view kSwitchboardSecretUnavailableText =
    "Velmor could not access its secure local connection identity. Check your operating system "
    "credential store and retry.";
inline constexpr std::string_view kListenerStartFailedText =
    "The local MCP bridge listener could not start. Retry the connection or send Diagnostics to "
    "support.";

inline constexpr std::string_view kBridgeStartedEvent = "bridge:started";
inline constexpr std::string_view kBridgeErrorEvent = "bridge:error";

using SwitchboardSecretLoader = std::function<Result<ipc::SwitchboardSecret>()>;

struct BridgeManagerOptions {
  // The listener's own limits (its 480 s request limit among them) and endpoint folder.
  ipc::ListenerOptions listener;
  // The forwarded requests' connect and whole-request time-outs.
  std::chrono::milliseconds http_connect_timeout{5000};
  std::chrono::milliseconds http_request_timeout{30000};
  // How long a drain waits for the requests in flight, and how often it looks.
  std::chrono::milliseconds drain_limit{5000};
  std::chrono::milliseconds drain_poll{25};
  // Empty: the program's secret (credential store, else its fallback file).
  SwitchboardSecretLoader load_switchboard_secret;
};

class BridgeManager final : public ipc::IpcRequestHandler,
                            public std::enable_shared_from_this<BridgeManager> {
 public:
  explicit BridgeManager(BridgeManagerOptions options);

  // The transport's entry point: `handle_ipc_request`.
  asio::awaitable<ipc::IpcReply> handle(ipc::IpcRequest request) override;

  // The switchboard secret as the listener and the routing operations get it.
  Result<ipc::SwitchboardSecret> load_switchboard_secret() const;
  SwitchboardSecretSource routing_secret_source() const;

  const BridgeManagerOptions& options() const { return options_; }

  // Sends every forwarded MCP request and its account unlock; reads no reply body longer than
  // `kForwardedReplyLimit`.
  HttpClient client;
  // Serialises activation, reactivation, drain and deactivation; never held while waiting for
  // the listener.
  AsyncMutex activation_lock;
  // Advanced by every drain; an activation that sees it change fails.
  std::atomic<std::uint64_t> session_generation{0};
  AsyncRwLock phase_lock;
  BridgePhase phase;  // guarded by phase_lock
  // The lock of the listener's life cycle.
  AsyncMutex listener_lock;
  std::optional<ipc::SwitchboardHandle> listener;  // guarded by listener_lock
  AsyncRwLock last_error_lock;
  std::optional<std::string> last_error;  // guarded by last_error_lock
  // Set by a drain, cleared only by a sign-in or registration; no activation runs while set.
  std::atomic<bool> signing_out{false};
  // Advanced by every initialize that recorded an application's route, so that the page, which
  // polls the bridge status, knows when the routes it shows are out of date.
  std::atomic<std::uint64_t> route_changes{0};

 private:
  BridgeManagerOptions options_;
};

std::shared_ptr<BridgeManager> new_bridge_manager(BridgeManagerOptions options = {});

// Makes sure a listener runs (starting one when there is none or the last one stopped), tells
// `events` the outcome of a start, and activates the bridge when it is signed out. Fails with
// the start's text; a failed activation is not a failure of the start.
asio::awaitable<Status<>> start_bridge_listener(std::shared_ptr<EventSink> events,
                                                std::shared_ptr<BridgeManager> manager);

// The setup hook's task: `start_bridge_listener`, its outcome dropped.
asio::awaitable<void> start_bridge_task(std::shared_ptr<EventSink> events,
                                        std::shared_ptr<BridgeManager> manager);

// A copy of the current listener's status; without one: not running, no error, counts 0.
asio::awaitable<ipc::ListenerStatusSnapshot> bridge_listener_snapshot(
    std::shared_ptr<BridgeManager> manager);

// Stops and drops the running listener, if any (the owner's shutdown, and tests).
asio::awaitable<void> stop_bridge_listener(std::shared_ptr<BridgeManager> manager);

// The current phase, read under the phase lock and released at once.
asio::awaitable<BridgePhaseKind> read_bridge_phase(std::shared_ptr<BridgeManager> manager);

}  // namespace velmor::app

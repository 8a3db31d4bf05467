// The listener's handle and the parts of the accept loop that do not depend on the system.

#include <asio/experimental/awaitable_operators.hpp>

#include "listener_shared.hpp"

namespace velmor::ipc {

SwitchboardHandle::SwitchboardHandle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

// A moved-from handle has no shared state and stops nothing.
SwitchboardHandle::~SwitchboardHandle() {
  if (shared_) stop();
}

// Callable from any thread and more than once: the atomic exchange lets only the first call post.
// It returns before the listener has stopped. The posted work holds its own reference to the
// shared state, so the handle may be destroyed meanwhile.
void SwitchboardHandle::stop() {
  if (shared_->stop_sent.exchange(true)) return;
  // The flag is set before the waits are cancelled, so a loop that wakes finds it already true.
  // `cancel_wait` is empty until the accept loop installs it; a stop that runs earlier is noticed
  // through the flag alone.
  asio::post(shared_->strand, [shared = shared_] {
    shared->stop_requested = true;
    shared->wakeup.cancel();
    if (shared->cancel_wait) shared->cancel_wait();
  });
}

const std::shared_ptr<ListenerStatus>& SwitchboardHandle::status() const {
  return shared_->status;
}
const std::string& SwitchboardHandle::pipe_name() const {
  return shared_->pipe_name;
}
const std::filesystem::path& SwitchboardHandle::socket_path() const {
  return shared_->socket_path;
}

namespace detail {

// The flag is checked first because cancelling a timer ends only waits already pending. `kAsTuple`
// turns the cancelled wait into an ordinary result, which finishes the `||`; as an exception it
// would count as a failure, and the full delay would still run.
asio::awaitable<void> wait_or_shutdown(SwitchboardHandle::Shared& shared,
                                       std::chrono::milliseconds delay) {
  using namespace asio::experimental::awaitable_operators;
  if (shared.stop_requested) co_return;
  asio::steady_timer timer(shared.strand, delay);
  co_await (timer.async_wait(kAsTuple) || shared.wakeup.async_wait(kAsTuple));
}

// A directory given in the options replaces the platform's own lookup. The name derives from the
// secret, so listeners with the same secret and directory compete for one claim.
Result<platform::SwitchboardEndpoint> claim_switchboard_endpoint(const SwitchboardSecret& secret,
                                                                 const ListenerOptions& options) {
  std::filesystem::path dir;
  if (options.endpoint_dir) {
    dir = *options.endpoint_dir;
  } else {
    auto found = platform::switchboard_socket_dir();
    if (!found) return err(std::move(found).error().context(kClaimStep));
    dir = std::move(*found);
  }
  auto endpoint = platform::SwitchboardEndpoint::claim(dir, switchboard_pipe_name(secret));
  if (!endpoint) return err(std::move(endpoint).error().context(kClaimStep));
  return std::move(*endpoint);
}

// The overall request permits are created once and shared through the context, whereas the
// per-connection limit is passed on as a plain number. The context is filled by position, so keep
// the order of its values. Both drop messages are built once here; with `max_connections` 4 they
// read "at capacity (4)".
ConnectionAdmission::ConnectionAdmission(std::shared_ptr<IpcRequestHandler> handler,
                                         const ListenerOptions& options,
                                         std::shared_ptr<ListenerStatus> status)
    : places_(std::make_shared<ConnectionPlaces>(options.max_connections)),
      context_{std::move(handler),      std::make_shared<Permits>(options.overall_requests),
               std::move(status),       options.handshake_timeout,
               options.request_timeout, options.per_connection_requests},
      capacity_text_("local switchboard at capacity (" + std::to_string(options.max_connections) +
                     "); connection dropped"),
      unproven_dropped_text_("local switchboard at capacity (" +
                             std::to_string(options.max_connections) +
                             "); a connection without a handshake dropped") {}

}  // namespace detail
}  // namespace velmor::ipc

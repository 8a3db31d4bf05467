// The listener on a Unix domain socket. The endpoint's claim and its privacy checks are the
// platform layer's; this file runs the accept loop on the caller's executor.

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "ipc_session.hpp"
#include "velmor/ipc/switchboard_listener.hpp"
#include "velmor/platform/claimed_socket.hpp"
#include "velmor/platform/switchboard_endpoint.hpp"

namespace velmor::ipc {

using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;
using Strand = asio::strand<asio::any_io_executor>;

struct SwitchboardHandle::Shared {
  explicit Shared(Strand s) : strand(s), wakeup(s, asio::steady_timer::time_point::max()) {}

  Strand strand;
  std::shared_ptr<ListenerStatus> status = std::make_shared<ListenerStatus>();
  std::string pipe_name;
  std::filesystem::path socket_path;
  std::atomic<bool> stop_sent{false};
  // Touched only on the strand: the shutdown flag, the timer whose cancellation wakes the loop
  // from a pause, and the acceptor, whose cancellation wakes it from an accept.
  bool stop_requested = false;
  asio::steady_timer wakeup;
  std::shared_ptr<Acceptor> acceptor;
};

namespace {

constexpr std::chrono::milliseconds kFirstRetryDelay{40};
constexpr std::chrono::milliseconds kMaxRetryDelay{1000};

// Waits `delay` unless the shutdown signal comes first.
asio::awaitable<void> wait_or_shutdown(SwitchboardHandle::Shared& shared,
                                       std::chrono::milliseconds delay) {
  using namespace asio::experimental::awaitable_operators;
  if (shared.stop_requested) co_return;
  asio::steady_timer timer(shared.strand, delay);
  co_await (timer.async_wait(detail::kAsTuple) || shared.wakeup.async_wait(detail::kAsTuple));
}

asio::awaitable<void> switchboard_accept_loop(std::shared_ptr<SwitchboardHandle::Shared> shared,
                                              platform::SwitchboardEndpoint endpoint,
                                              std::shared_ptr<Acceptor> acceptor,
                                              std::shared_ptr<IpcRequestHandler> handler,
                                              SwitchboardSecret secret, ListenerOptions options) {
  using namespace asio::experimental::awaitable_operators;
  auto places = std::make_shared<detail::ConnectionPlaces>(options.max_connections);
  const detail::SessionContext context{
      std::move(handler),      std::make_shared<detail::Permits>(options.overall_requests),
      shared->status,          options.handshake_timeout,
      options.request_timeout, options.per_connection_requests};
  const std::string capacity_text = "local switchboard at capacity (" +
                                    std::to_string(options.max_connections) +
                                    "); connection dropped";
  const std::string unproven_dropped_text = "local switchboard at capacity (" +
                                            std::to_string(options.max_connections) +
                                            "); a connection without a handshake dropped";
  std::chrono::milliseconds retry_delay = kFirstRetryDelay;

  while (!shared->stop_requested) {
    // Each connection runs on a strand of its own, so sessions run in parallel on a
    // multi-threaded executor while each one stays sequential.
    auto connection_strand = asio::make_strand(shared->strand.get_inner_executor());
    auto [ec, socket] = co_await acceptor->async_accept(connection_strand, detail::kAsTuple);
    if (shared->stop_requested) break;  // the accept was cancelled for the shutdown
    if (ec) {
      shared->status->set_last_error("named-pipe accept failed; retrying: " + ec.message());
      co_await wait_or_shutdown(*shared, retry_delay);
      retry_delay = std::min(retry_delay * 2, kMaxRetryDelay);
      continue;
    }
    retry_delay = kFirstRetryDelay;
    // Nothing is read from or written to a peer of another user.
    if (!platform::peer_is_current_user(socket.native_handle())) {
      asio::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // The signal on which the session cancels what a step waits for; the task's completion
    // keeps it alive as long as the task can be cancelled through it. Dropping the connection
    // for a newer one cancels through it too, on the connection's strand.
    auto cut = std::make_shared<asio::cancellation_signal>();
    auto drop = [connection_strand, weak = std::weak_ptr<asio::cancellation_signal>(cut)] {
      asio::post(connection_strand, [weak] {
        if (auto signal = weak.lock()) signal->emit(asio::cancellation_type::terminal);
      });
    };
    bool dropped_one = false;
    const long peer = platform::peer_process_id(socket.native_handle()).value_or(0);
    std::shared_ptr<detail::ConnectionPlace> place = places->admit(peer, drop, dropped_one);
    if (!place) {
      shared->status->set_last_error(capacity_text);
      asio::error_code ignored;
      socket.close(ignored);
      continue;
    }
    if (dropped_one) shared->status->set_last_error(unproven_dropped_text);
    shared->status->active_connections.fetch_add(1);
    asio::co_spawn(connection_strand,
                   detail::ipc_connection_task(std::move(socket), std::move(place), context,
                                               secret.clone(), cut),
                   asio::bind_cancellation_slot(cut->slot(), [cut](std::exception_ptr) {}));
  }

  asio::error_code ignored;
  acceptor->close(ignored);
  shared->acceptor.reset();
  // Dropping the endpoint removes the socket file and releases the claim. Only then does the
  // status say the listener stopped, so that a claim made on seeing it finds the name free.
  { platform::SwitchboardEndpoint released = std::move(endpoint); }
  shared->status->running.store(false);
}

}  // namespace

SwitchboardHandle::SwitchboardHandle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

SwitchboardHandle::~SwitchboardHandle() {
  if (shared_) stop();
}

void SwitchboardHandle::stop() {
  if (shared_->stop_sent.exchange(true)) return;
  asio::post(shared_->strand, [shared = shared_] {
    shared->stop_requested = true;
    shared->wakeup.cancel();
    asio::error_code ignored;
    if (shared->acceptor) shared->acceptor->cancel(ignored);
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

Result<SwitchboardHandle> start_switchboard_listener(asio::any_io_executor executor,
                                                     SwitchboardSecret secret,
                                                     std::shared_ptr<IpcRequestHandler> handler,
                                                     ListenerOptions options) {
  constexpr const char* kClaim = "claim Velmor local switchboard pipe";
  const std::string name = switchboard_pipe_name(secret);
  std::filesystem::path dir;
  if (options.endpoint_dir) {
    dir = *options.endpoint_dir;
  } else {
    auto found = platform::switchboard_socket_dir();
    if (!found) return err(std::move(found).error().context(kClaim));
    dir = std::move(*found);
  }
  auto endpoint = platform::SwitchboardEndpoint::claim(dir, name);
  if (!endpoint) return err(std::move(endpoint).error().context(kClaim));

  auto shared = std::make_shared<SwitchboardHandle::Shared>(asio::make_strand(executor));
  shared->pipe_name = name;
  shared->socket_path = endpoint->socket_path();
  auto acceptor = std::make_shared<Acceptor>(shared->strand);
  platform::ScopedFd fd = endpoint->take_listen_handle();
  asio::error_code ec;
  acceptor->assign(asio::local::stream_protocol(), fd.get(), ec);
  if (ec) return err(ClientError::io("adopt switchboard socket", ec).context(kClaim));
  // The acceptor owns the descriptor now.
  (void)fd.release();
  shared->acceptor = acceptor;
  asio::co_spawn(shared->strand,
                 switchboard_accept_loop(shared, std::move(*endpoint), std::move(acceptor),
                                         std::move(handler), std::move(secret), std::move(options)),
                 asio::detached);
  return SwitchboardHandle(std::move(shared));
}

}  // namespace velmor::ipc

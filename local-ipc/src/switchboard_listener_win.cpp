// The listener on the switchboard's named pipe. The pipe's first instance is the endpoint's claim;
// the accept loop waits for a client on the current instance, hands the connected instance to a
// session of its own and at once creates the next instance for the next adapter. While every
// instance is taken the next one cannot be created, and that creation is retried with a growing
// delay until a session ends.

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/windows/overlapped_ptr.hpp>
#include <asio/windows/stream_handle.hpp>

#include "ipc_session.hpp"
#include "pipe_stream.hpp"
#include "velmor/ipc/switchboard_listener.hpp"
#include "velmor/platform/named_pipe.hpp"
#include "velmor/platform/switchboard_endpoint.hpp"

namespace velmor::ipc {

using detail::PipeStream;
using Strand = asio::strand<asio::any_io_executor>;
using PipeHandle = asio::windows::stream_handle;

struct SwitchboardHandle::Shared {
  explicit Shared(Strand s) : strand(s), wakeup(s, asio::steady_timer::time_point::max()) {}

  Strand strand;
  std::shared_ptr<ListenerStatus> status = std::make_shared<ListenerStatus>();
  std::string pipe_name;
  std::filesystem::path socket_path;
  std::atomic<bool> stop_sent{false};
  // Touched only on the strand: the shutdown flag, the timer whose cancellation wakes the loop
  // from a pause, and the instance waiting for a client, whose cancellation wakes it from that
  // wait.
  bool stop_requested = false;
  asio::steady_timer wakeup;
  std::shared_ptr<PipeHandle> pending;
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

// Waits for a client to connect to `pipe` (ConnectNamedPipe, overlapped). A client that came
// between the instance's creation and the wait counts as connected.
template <class Token>
auto async_wait_for_client(PipeHandle& pipe, Token&& token) {
  return asio::async_initiate<Token, void(asio::error_code)>(
      [&pipe](auto handler) {
        auto executor = asio::get_associated_executor(handler, pipe.get_executor());
        asio::windows::overlapped_ptr op(
            pipe.get_executor(),
            asio::bind_executor(executor, [handler = std::move(handler)](const asio::error_code& ec,
                                                                         std::size_t) mutable {
              std::move(handler)(ec);
            }));
        const BOOL connected = ::ConnectNamedPipe(pipe.native_handle(), op.get());
        const DWORD last = ::GetLastError();
        if (!connected && last == ERROR_PIPE_CONNECTED) {
          op.complete(asio::error_code(), 0);
        } else if (!connected && last != ERROR_IO_PENDING) {
          op.complete(asio::error_code(static_cast<int>(last), asio::system_category()), 0);
        } else {
          op.release();  // the completion comes through the executor
        }
      },
      token);
}

// An instance wrapped for the executor, on a strand of its own: the strand of the session that
// will serve its client.
Result<std::shared_ptr<PipeHandle>> adopt_instance(const Strand& loop_strand,
                                                   platform::NativeHandle instance) {
  auto handle = std::make_shared<PipeHandle>(asio::make_strand(loop_strand.get_inner_executor()));
  asio::error_code ec;
  handle->assign(instance.get(), ec);
  if (ec) return err(ClientError::io("adopt switchboard pipe", ec));
  (void)instance.release();  // the stream handle owns it now
  return handle;
}

// The next instance (step of the loop that never gives up): none only when the shutdown came
// first.
asio::awaitable<std::shared_ptr<PipeHandle>> next_instance(SwitchboardHandle::Shared& shared) {
  std::chrono::milliseconds delay = kFirstRetryDelay;
  while (!shared.stop_requested) {
    auto created = platform::create_pipe_instance(shared.socket_path, false);
    if (created) {
      auto adopted = adopt_instance(shared.strand, std::move(*created));
      if (adopted) co_return std::move(*adopted);
      created = err(std::move(adopted).error());
    }
    shared.status->set_last_error("named-pipe next instance failed; retrying: " +
                                  created.error().message());
    co_await wait_or_shutdown(shared, delay);
    delay = std::min(delay * 2, kMaxRetryDelay);
  }
  co_return nullptr;
}

asio::awaitable<void> switchboard_accept_loop(std::shared_ptr<SwitchboardHandle::Shared> shared,
                                              std::shared_ptr<PipeHandle> first,
                                              std::shared_ptr<IpcRequestHandler> handler,
                                              SwitchboardSecret secret, ListenerOptions options) {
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
  std::shared_ptr<PipeHandle> current = std::move(first);

  while (current && !shared->stop_requested) {
    shared->pending = current;
    auto [ec] = co_await async_wait_for_client(*current, detail::kAsTuple);
    shared->pending.reset();
    if (shared->stop_requested) break;  // the wait was cancelled for the shutdown
    if (ec) {
      shared->status->set_last_error("named-pipe accept failed; retrying: " + ec.message());
      co_await wait_or_shutdown(*shared, retry_delay);
      retry_delay = std::min(retry_delay * 2, kMaxRetryDelay);
      asio::error_code ignored;
      current->close(ignored);
      current = co_await next_instance(*shared);
      continue;
    }
    retry_delay = kFirstRetryDelay;
    // The pipe's DACL admits only the user's logon session; the peer's process id ranks the
    // connections that have not proven themselves yet.
    auto connection_strand = current->get_executor();
    auto cut = std::make_shared<asio::cancellation_signal>();
    auto drop = [connection_strand, weak = std::weak_ptr<asio::cancellation_signal>(cut)] {
      asio::post(connection_strand, [weak] {
        if (auto signal = weak.lock()) signal->emit(asio::cancellation_type::terminal);
      });
    };
    bool dropped_one = false;
    const long peer = platform::pipe_client_process_id(current->native_handle()).value_or(0);
    std::shared_ptr<detail::ConnectionPlace> place = places->admit(peer, drop, dropped_one);
    if (!place) {
      shared->status->set_last_error(capacity_text);
      asio::error_code ignored;
      current->close(ignored);
    } else {
      if (dropped_one) shared->status->set_last_error(unproven_dropped_text);
      shared->status->active_connections.fetch_add(1);
      asio::co_spawn(connection_strand,
                     detail::ipc_connection_task(PipeStream(std::move(*current)), std::move(place),
                                                 context, secret.clone(), cut),
                     asio::bind_cancellation_slot(cut->slot(), [cut](std::exception_ptr) {}));
    }
    current = co_await next_instance(*shared);
  }

  if (current) {
    asio::error_code ignored;
    current->close(ignored);
  }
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
    if (shared->pending) shared->pending->cancel(ignored);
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
  auto first = adopt_instance(shared->strand, endpoint->take_listen_handle());
  if (!first) return err(std::move(first).error().context(kClaim));
  asio::co_spawn(shared->strand,
                 switchboard_accept_loop(shared, std::move(*first), std::move(handler),
                                         std::move(secret), std::move(options)),
                 asio::detached);
  return SwitchboardHandle(std::move(shared));
}

}  // namespace velmor::ipc

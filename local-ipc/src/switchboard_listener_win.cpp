// The listener on the switchboard's named pipe. The pipe's first instance is the endpoint's claim;
// the accept loop waits for a client on the current instance, hands the connected instance to a
// session of its own and at once creates the next instance for the next adapter. While every
// instance is taken the next one cannot be created, and that creation is retried with a growing
// delay until a session ends.

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/windows/overlapped_ptr.hpp>
#include <asio/windows/stream_handle.hpp>

#include "listener_shared.hpp"
#include "pipe_stream.hpp"
#include "velmor/platform/named_pipe.hpp"

namespace velmor::ipc {

using detail::PipeStream;
using Strand = SwitchboardHandle::Shared::Strand;
using PipeHandle = asio::windows::stream_handle;

namespace {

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
  detail::RetryDelay retry;
  while (!shared.stop_requested) {
    auto created = platform::create_pipe_instance(shared.socket_path, false);
    if (created) {
      auto adopted = adopt_instance(shared.strand, std::move(*created));
      if (adopted) co_return std::move(*adopted);
      created = err(std::move(adopted).error());
    }
    shared.status->set_last_error("named-pipe next instance failed; retrying: " +
                                  created.error().message());
    co_await detail::wait_or_shutdown(shared, retry.next());
  }
  co_return nullptr;
}

asio::awaitable<void> switchboard_accept_loop(std::shared_ptr<SwitchboardHandle::Shared> shared,
                                              std::shared_ptr<PipeHandle> first,
                                              std::shared_ptr<IpcRequestHandler> handler,
                                              SwitchboardSecret secret, ListenerOptions options) {
  detail::ConnectionAdmission admission(std::move(handler), options, shared->status);
  detail::RetryDelay retry;
  std::shared_ptr<PipeHandle> current = std::move(first);

  while (current && !shared->stop_requested) {
    shared->cancel_wait = [current] {
      asio::error_code ignored;
      current->cancel(ignored);
    };
    auto [ec] = co_await async_wait_for_client(*current, detail::kAsTuple);
    shared->cancel_wait = nullptr;
    if (shared->stop_requested) break;  // the wait was cancelled for the shutdown
    if (ec) {
      shared->status->set_last_error("named-pipe accept failed; retrying: " + ec.message());
      co_await detail::wait_or_shutdown(*shared, retry.next());
      asio::error_code ignored;
      current->close(ignored);
      current = co_await next_instance(*shared);
      continue;
    }
    retry.reset();
    // The pipe's DACL admits only the user's logon session; the peer's process id ranks the
    // connections that have not proven themselves yet.
    const auto connection_strand = current->get_executor();
    const long peer = platform::pipe_client_process_id(current->native_handle()).value_or(0);
    admission.admit(PipeStream(std::move(*current)), connection_strand, peer, secret);
    current = co_await next_instance(*shared);
  }

  if (current) {
    asio::error_code ignored;
    current->close(ignored);
  }
  shared->status->running.store(false);
}

}  // namespace

Result<SwitchboardHandle> start_switchboard_listener(asio::any_io_executor executor,
                                                     SwitchboardSecret secret,
                                                     std::shared_ptr<IpcRequestHandler> handler,
                                                     ListenerOptions options) {
  auto endpoint = detail::claim_switchboard_endpoint(secret, options);
  if (!endpoint) return err(std::move(endpoint).error());

  auto shared = std::make_shared<SwitchboardHandle::Shared>(asio::make_strand(executor));
  shared->pipe_name = switchboard_pipe_name(secret);
  shared->socket_path = endpoint->socket_path();
  auto first = adopt_instance(shared->strand, endpoint->take_listen_handle());
  if (!first) return err(std::move(first).error().context(detail::kClaimStep));
  asio::co_spawn(shared->strand,
                 switchboard_accept_loop(shared, std::move(*first), std::move(handler),
                                         std::move(secret), std::move(options)),
                 asio::detached);
  return SwitchboardHandle(std::move(shared));
}

}  // namespace velmor::ipc

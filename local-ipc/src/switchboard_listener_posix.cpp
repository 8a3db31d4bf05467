// The listener on a Unix domain socket. The endpoint's claim and its privacy checks are the
// platform layer's; this file runs the accept loop on the caller's executor.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/strand.hpp>

#include "listener_shared.hpp"
#include "velmor/platform/claimed_socket.hpp"

namespace velmor::ipc {

using Acceptor = asio::local::stream_protocol::acceptor;

namespace {

asio::awaitable<void> switchboard_accept_loop(std::shared_ptr<SwitchboardHandle::Shared> shared,
                                              platform::SwitchboardEndpoint endpoint,
                                              std::shared_ptr<Acceptor> acceptor,
                                              std::shared_ptr<IpcRequestHandler> handler,
                                              SwitchboardSecret secret, ListenerOptions options) {
  detail::ConnectionAdmission admission(std::move(handler), options, shared->status);
  detail::RetryDelay retry;
  shared->cancel_wait = [acceptor] {
    asio::error_code ignored;
    acceptor->cancel(ignored);
  };

  while (!shared->stop_requested) {
    // Each connection runs on a strand of its own, so sessions run in parallel on a
    // multi-threaded executor while each one stays sequential.
    auto connection_strand = asio::make_strand(shared->strand.get_inner_executor());
    auto [ec, socket] = co_await acceptor->async_accept(connection_strand, detail::kAsTuple);
    if (shared->stop_requested) break;  // the accept was cancelled for the shutdown
    if (ec) {
      shared->status->set_last_error("named-pipe accept failed; retrying: " + ec.message());
      co_await detail::wait_or_shutdown(*shared, retry.next());
      continue;
    }
    retry.reset();
    // Nothing is read from or written to a peer of another user.
    if (!platform::peer_is_current_user(socket.native_handle())) {
      asio::error_code ignored;
      socket.close(ignored);
      continue;
    }
    const long peer = platform::peer_process_id(socket.native_handle()).value_or(0);
    admission.admit(std::move(socket), connection_strand, peer, secret);
  }

  shared->cancel_wait = nullptr;
  asio::error_code ignored;
  acceptor->close(ignored);
  // Dropping the endpoint removes the socket file and releases the claim. Only then does the
  // status say the listener stopped, so that a claim made on seeing it finds the name free.
  { platform::SwitchboardEndpoint released = std::move(endpoint); }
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
  auto acceptor = std::make_shared<Acceptor>(shared->strand);
  platform::ScopedFd fd = endpoint->take_listen_handle();
  asio::error_code ec;
  acceptor->assign(asio::local::stream_protocol(), fd.get(), ec);
  if (ec) return err(ClientError::io("adopt switchboard socket", ec).context(detail::kClaimStep));
  // The acceptor owns the descriptor now.
  (void)fd.release();
  asio::co_spawn(shared->strand,
                 switchboard_accept_loop(shared, std::move(*endpoint), std::move(acceptor),
                                         std::move(handler), std::move(secret), std::move(options)),
                 asio::detached);
  return SwitchboardHandle(std::move(shared));
}

}  // namespace velmor::ipc

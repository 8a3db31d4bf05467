// The adapter's connection over a Unix domain socket, with the frame reader and writer the
// switchboard's sessions use.

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "adapter_end.hpp"
#include "velmor/ipc/switchboard_connection.hpp"
#include "velmor/platform/claimed_socket.hpp"

namespace velmor::ipc {

using Socket = asio::local::stream_protocol::socket;

namespace {

struct SocketParts final : detail::StreamParts<Socket> {
  using StreamParts::StreamParts;
  // Errors are ignored because the peer may have gone already, which makes the shutdown fail; the
  // close must still follow.
  void close() override {
    asio::error_code ignored;
    end.stream.shutdown(Socket::shutdown_both, ignored);
    end.stream.close(ignored);
  }
};

}  // namespace

// Connects, checks the peer's user, sets the socket's mode and only then starts the handshake.
// Each early return drops `parts` and the socket with it. `secret` is a reference held across
// suspensions, so the caller must keep it alive until the await ends.
asio::awaitable<Result<SwitchboardConnection, ConnectError>> SwitchboardConnection::open(
    std::filesystem::path socket_path, const SwitchboardSecret& secret,
    std::chrono::milliseconds handshake_timeout) {
  using Kind = ConnectError::Kind;
  using detail::connect_error;
  auto executor = co_await asio::this_coro::executor;
  auto parts = std::make_unique<SocketParts>(Socket(executor));
  auto [connect_failed] = co_await parts->end.stream.async_connect(
      asio::local::stream_protocol::endpoint(socket_path.string()), detail::kAsTuple);
  if (connect_failed) {
    // Absent means that nobody listens: a socket file left without a listener refuses the
    // connection, and a missing file or directory gives the other two errors. Anything else, such
    // as denied permission, is reported as failed.
    const bool absent = connect_failed == asio::error::connection_refused ||
                        connect_failed == std::errc::no_such_file_or_directory ||
                        connect_failed == std::errc::not_a_directory;
    co_return err(connect_error(absent ? Kind::absent : Kind::failed, connect_failed.message()));
  }
  // Nothing is sent to a listener of another user: it could be anyone's.
  if (!platform::peer_is_current_user(parts->end.stream.native_handle())) {
    co_return err(connect_error(Kind::untrusted, "switchboard runs as another user"));
  }
  // Asynchronous operations work without this mode. It makes a direct `write_some` on a full
  // socket return `would_block` instead of stalling the executor's thread.
  asio::error_code mode_failed;
  parts->end.stream.non_blocking(true, mode_failed);
  if (mode_failed) co_return err(connect_error(Kind::failed, mode_failed.message()));

  co_return co_await detail::handshake_and_connect(std::move(parts), secret, handshake_timeout);
}

}  // namespace velmor::ipc

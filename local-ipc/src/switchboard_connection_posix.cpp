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

struct SwitchboardConnection::Parts : detail::AdapterEnd<Socket> {
  using AdapterEnd::AdapterEnd;
};

SwitchboardConnection::SwitchboardConnection(std::unique_ptr<Parts> parts)
    : parts_(std::move(parts)) {}
SwitchboardConnection::SwitchboardConnection(SwitchboardConnection&&) noexcept = default;
SwitchboardConnection& SwitchboardConnection::operator=(SwitchboardConnection&&) noexcept = default;
SwitchboardConnection::~SwitchboardConnection() = default;

asio::awaitable<Result<SwitchboardConnection, ConnectError>> SwitchboardConnection::open(
    std::filesystem::path socket_path, const SwitchboardSecret& secret,
    std::chrono::milliseconds handshake_timeout) {
  using Kind = ConnectError::Kind;
  using detail::connect_error;
  auto executor = co_await asio::this_coro::executor;
  auto parts = std::make_unique<Parts>(Socket(executor));
  auto [connect_failed] = co_await parts->stream.async_connect(
      asio::local::stream_protocol::endpoint(socket_path.string()), detail::kAsTuple);
  if (connect_failed) {
    const bool absent = connect_failed == asio::error::connection_refused ||
                        connect_failed == std::errc::no_such_file_or_directory ||
                        connect_failed == std::errc::not_a_directory;
    co_return err(connect_error(absent ? Kind::absent : Kind::failed, connect_failed.message()));
  }
  // Nothing is sent to a listener of another user: it could be anyone's.
  if (!platform::peer_is_current_user(parts->stream.native_handle())) {
    co_return err(connect_error(Kind::untrusted, "switchboard runs as another user"));
  }
  asio::error_code mode_failed;
  parts->stream.non_blocking(true, mode_failed);
  if (mode_failed) co_return err(connect_error(Kind::failed, mode_failed.message()));

  auto shaken = co_await detail::finish_handshake(*parts, secret, handshake_timeout);
  if (!shaken) co_return err(std::move(shaken).error());
  co_return SwitchboardConnection(std::move(parts));
}

asio::awaitable<Status<>> SwitchboardConnection::send(const RequestId& request_id,
                                                      std::string_view route_id,
                                                      std::span<const std::uint8_t> payload) {
  co_return co_await detail::send_request(*parts_, request_id, route_id, payload);
}

asio::awaitable<Result<std::optional<SwitchboardAnswer>>> SwitchboardConnection::receive() {
  co_return co_await detail::receive_answer(*parts_);
}

void SwitchboardConnection::close() {
  asio::error_code ignored;
  parts_->stream.shutdown(Socket::shutdown_both, ignored);
  parts_->stream.close(ignored);
}

}  // namespace velmor::ipc

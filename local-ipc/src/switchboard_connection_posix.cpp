// The adapter's connection over a Unix domain socket, with the frame reader and writer the
// switchboard's sessions use.

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <limits>
#include <variant>

#include "ipc_session.hpp"
#include "velmor/ipc/switchboard_connection.hpp"
#include "velmor/platform/claimed_socket.hpp"

namespace velmor::ipc {

using Socket = asio::local::stream_protocol::socket;

struct SwitchboardConnection::Parts {
  explicit Parts(Socket s) : socket(std::move(s)), reader(socket) {}

  Socket socket;
  detail::FrameReader<Socket> reader;
  std::optional<FrameProver> prover;
  std::uint64_t next_request = 1;
  std::uint64_t next_answer = 1;
};

namespace {

ConnectError connect_error(ConnectError::Kind kind, std::string detail) {
  return ConnectError{kind, std::move(detail)};
}

// The handshake's three messages from the adapter's side; the session key on success.
asio::awaitable<Result<SecretBytes, ConnectError>> client_handshake(
    SwitchboardConnection::Parts& parts, const SwitchboardSecret& secret) {
  using Kind = ConnectError::Kind;
  auto body = co_await parts.reader.next();
  if (!body || !*body) co_return err(connect_error(Kind::failed, "no server hello"));
  auto hello = decode_server_hello(**body);
  if (!hello) co_return err(connect_error(Kind::failed, "decode server hello"));
  if (hello->version != kProtocolVersion) {
    co_return err(connect_error(Kind::failed, "local IPC protocol mismatch"));
  }
  ClientHello client;
  client.version = kProtocolVersion;
  fill_random(client.client_nonce);
  client.proof = handshake_proof(secret.key(), constants::kHandshakeClientProofLabel,
                                 hello->server_nonce, client.client_nonce);
  auto sent = co_await detail::write_frame(parts.socket, encode_client_hello(client));
  if (!sent) co_return err(connect_error(Kind::failed, sent.error().message()));

  body = co_await parts.reader.next();
  // A server that refuses the adapter's proof closes without an answer.
  if (!body || !*body) co_return err(connect_error(Kind::failed, "handshake refused"));
  auto auth = decode_server_auth(**body);
  if (!auth) co_return err(connect_error(Kind::untrusted, "decode server proof"));
  const Sha256Digest expected = handshake_proof(secret.key(), constants::kHandshakeServerProofLabel,
                                                hello->server_nonce, client.client_nonce);
  if (auth->version != kProtocolVersion || !constant_time_eq32(expected, auth->proof)) {
    co_return err(connect_error(Kind::untrusted, "server proof does not verify"));
  }
  co_return derive_session_key(secret.key(), hello->server_nonce, client.client_nonce);
}

}  // namespace

SwitchboardConnection::SwitchboardConnection(std::unique_ptr<Parts> parts)
    : parts_(std::move(parts)) {}
SwitchboardConnection::SwitchboardConnection(SwitchboardConnection&&) noexcept = default;
SwitchboardConnection& SwitchboardConnection::operator=(SwitchboardConnection&&) noexcept = default;
SwitchboardConnection::~SwitchboardConnection() = default;

asio::awaitable<Result<SwitchboardConnection, ConnectError>> SwitchboardConnection::open(
    std::filesystem::path socket_path, const SwitchboardSecret& secret,
    std::chrono::milliseconds handshake_timeout) {
  using namespace asio::experimental::awaitable_operators;
  using Kind = ConnectError::Kind;
  auto executor = co_await asio::this_coro::executor;
  auto parts = std::make_unique<Parts>(Socket(executor));
  auto [connect_failed] = co_await parts->socket.async_connect(
      asio::local::stream_protocol::endpoint(socket_path.string()), detail::kAsTuple);
  if (connect_failed) {
    const bool absent = connect_failed == asio::error::connection_refused ||
                        connect_failed == std::errc::no_such_file_or_directory ||
                        connect_failed == std::errc::not_a_directory;
    co_return err(connect_error(absent ? Kind::absent : Kind::failed, connect_failed.message()));
  }
  // Nothing is sent to a listener of another user: it could be anyone's.
  if (!platform::peer_is_current_user(parts->socket.native_handle())) {
    co_return err(connect_error(Kind::untrusted, "switchboard runs as another user"));
  }
  asio::error_code mode_failed;
  parts->socket.non_blocking(true, mode_failed);
  if (mode_failed) co_return err(connect_error(Kind::failed, mode_failed.message()));

  asio::steady_timer deadline(executor, handshake_timeout);
  auto raced = co_await (client_handshake(*parts, secret) || deadline.async_wait(detail::kAsTuple));
  if (raced.index() == 1) co_return err(connect_error(Kind::failed, "handshake timed out"));
  auto key = std::move(std::get<0>(raced));
  if (!key) co_return err(std::move(key).error());
  parts->prover.emplace(std::span<const std::uint8_t, 32>(key->data(), 32));
  co_return SwitchboardConnection(std::move(parts));
}

asio::awaitable<Status<>> SwitchboardConnection::send(const RequestId& request_id,
                                                      std::string_view route_id,
                                                      std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxPayloadLen) {
    co_return err(ClientError("payload exceeds local IPC limit"));
  }
  if (parts_->next_request == std::numeric_limits<std::uint64_t>::max()) {
    co_return err(ClientError("local IPC request sequence exhausted"));
  }
  AuthenticatedFrame frame;
  frame.sequence = parts_->next_request++;
  frame.request_id = request_id;
  frame.kind = FrameKind::Request;
  frame.route_id = std::string(route_id);
  frame.payload.assign(payload.begin(), payload.end());
  frame.proof = parts_->prover->prove(FrameDirection::adapter_to_client, frame);
  const std::vector<std::uint8_t> encoded = encode_authenticated_frame(frame);
  frame.payload = {};
  co_return co_await detail::write_frame(parts_->socket, encoded);
}

asio::awaitable<Result<std::optional<SwitchboardAnswer>>> SwitchboardConnection::receive() {
  auto body = co_await parts_->reader.next();
  if (!body) co_return err(std::move(body).error());
  if (!*body) co_return std::optional<SwitchboardAnswer>();
  auto frame = decode_authenticated_frame(**body);
  parts_->reader.release();
  if (!frame) co_return err(std::move(frame).error().context("decode local IPC frame"));
  VELMOR_CO_RETURN_IF_ERROR(check_answer_frame(*frame, *parts_->prover, parts_->next_answer));
  ++parts_->next_answer;
  co_return std::optional<SwitchboardAnswer>(
      SwitchboardAnswer{frame->request_id, frame->kind, std::move(frame->payload)});
}

void SwitchboardConnection::close() {
  asio::error_code ignored;
  parts_->socket.shutdown(Socket::shutdown_both, ignored);
  parts_->socket.close(ignored);
}

}  // namespace velmor::ipc

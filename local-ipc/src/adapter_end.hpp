#pragma once
// The adapter's end of a switchboard connection over any Asio byte stream, shared by the Unix
// socket and the named pipe: the client's side of the handshake, the proven request frames and
// the checked answers, and the connection's parts that `SwitchboardConnection` hands its calls
// to. The files of each system open the stream, check its peer first and say how it closes.

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipc_session.hpp"
#include "velmor/ipc/switchboard_connection.hpp"

namespace velmor::ipc {

// What a connection holds, over the stream of one system.
struct SwitchboardConnection::Parts {
  virtual ~Parts() = default;
  virtual asio::awaitable<Status<>> send(const RequestId& request_id, std::string_view route_id,
                                         std::span<const std::uint8_t> payload) = 0;
  virtual asio::awaitable<Result<std::optional<SwitchboardAnswer>>> receive() = 0;
  virtual void close() = 0;
};

}  // namespace velmor::ipc

namespace velmor::ipc::detail {

template <class Stream>
struct AdapterEnd {
  explicit AdapterEnd(Stream s) : stream(std::move(s)), reader(stream) {}

  Stream stream;
  FrameReader<Stream> reader;
  std::optional<FrameProver> prover;
  std::uint64_t next_request = 1;
  std::uint64_t next_answer = 1;
};

inline ConnectError connect_error(ConnectError::Kind kind, std::string detail) {
  return ConnectError{kind, std::move(detail)};
}

// The handshake's three messages from the adapter's side; the session key on success.
template <class Stream>
asio::awaitable<Result<SecretBytes, ConnectError>> client_handshake(
    AdapterEnd<Stream>& end, const SwitchboardSecret& secret) {
  using Kind = ConnectError::Kind;
  auto body = co_await end.reader.next();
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
  auto sent = co_await write_frame(end.stream, encode_client_hello(client));
  if (!sent) co_return err(connect_error(Kind::failed, sent.error().message()));

  body = co_await end.reader.next();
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

// Runs the handshake within `timeout` and keeps its prover.
template <class Stream>
asio::awaitable<Status<ConnectError>> finish_handshake(AdapterEnd<Stream>& end,
                                                       const SwitchboardSecret& secret,
                                                       std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(end.stream.get_executor(), timeout);
  auto raced = co_await (client_handshake(end, secret) || deadline.async_wait(kAsTuple));
  if (raced.index() == 1) {
    co_return err(connect_error(ConnectError::Kind::failed, "handshake timed out"));
  }
  auto key = std::move(std::get<0>(raced));
  if (!key) co_return err(std::move(key).error());
  end.prover.emplace(std::span<const std::uint8_t, 32>(key->data(), 32));
  co_return Status<ConnectError>();
}

template <class Stream>
asio::awaitable<Status<>> send_request(AdapterEnd<Stream>& end, const RequestId& request_id,
                                       std::string_view route_id,
                                       std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxPayloadLen) {
    co_return err(ClientError("payload exceeds local IPC limit"));
  }
  if (end.next_request == std::numeric_limits<std::uint64_t>::max()) {
    co_return err(ClientError("local IPC request sequence exhausted"));
  }
  AuthenticatedFrame frame;
  frame.sequence = end.next_request++;
  frame.request_id = request_id;
  frame.kind = FrameKind::Request;
  frame.route_id = std::string(route_id);
  frame.payload.assign(payload.begin(), payload.end());
  frame.proof = end.prover->prove(FrameDirection::adapter_to_client, frame);
  const std::vector<std::uint8_t> encoded = encode_authenticated_frame(frame);
  frame.payload = {};
  co_return co_await write_frame(end.stream, encoded);
}

template <class Stream>
asio::awaitable<Result<std::optional<SwitchboardAnswer>>> receive_answer(AdapterEnd<Stream>& end) {
  auto body = co_await end.reader.next();
  if (!body) co_return err(std::move(body).error());
  if (!*body) co_return std::optional<SwitchboardAnswer>();
  auto frame = decode_authenticated_frame(**body);
  end.reader.release();
  if (!frame) co_return err(std::move(frame).error().context("decode local IPC frame"));
  VELMOR_CO_RETURN_IF_ERROR(check_answer_frame(*frame, *end.prover, end.next_answer));
  ++end.next_answer;
  co_return std::optional<SwitchboardAnswer>(
      SwitchboardAnswer{frame->request_id, frame->kind, std::move(frame->payload)});
}

// The parts over `Stream`; each system's file adds `close`.
template <class Stream>
struct StreamParts : SwitchboardConnection::Parts {
  explicit StreamParts(Stream s) : end(std::move(s)) {}

  asio::awaitable<Status<>> send(const RequestId& request_id, std::string_view route_id,
                                 std::span<const std::uint8_t> payload) override {
    co_return co_await send_request(end, request_id, route_id, payload);
  }
  asio::awaitable<Result<std::optional<SwitchboardAnswer>>> receive() override {
    co_return co_await receive_answer(end);
  }

  AdapterEnd<Stream> end;
};

// The last step of opening, once the stream is connected and its peer checked: the handshake
// within `timeout`, then the connection.
template <class Parts>
asio::awaitable<Result<SwitchboardConnection, ConnectError>> handshake_and_connect(
    std::unique_ptr<Parts> parts, const SwitchboardSecret& secret,
    std::chrono::milliseconds timeout) {
  auto shaken = co_await finish_handshake(parts->end, secret, timeout);
  if (!shaken) co_return err(std::move(shaken).error());
  co_return SwitchboardConnection(std::move(parts));
}

}  // namespace velmor::ipc::detail

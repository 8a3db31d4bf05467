#pragma once
// One adapter connection from the handshake to its end, over any Asio byte stream: the server
// hello, the adapter's proof, the server's proof, then strictly one request at a time: read a
// frame, check it, hand it to the handler under the request limit, write the proven answer.
// A frame that breaks a rule ends the connection without an answer; an adapter that leaves while
// its request runs ends it too, and the handler's work is cancelled. Until the handshake has
// succeeded, the connection reads through a small buffer and takes no frame longer than the
// largest `ClientHello` this side accepts.

#include <algorithm>
#include <array>
#include <asio/cancellation_signal.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "connection_places.hpp"
#include "frame_reader.hpp"
#include "request_permits.hpp"
#include "step_guard.hpp"
#include "velmor/base/random.hpp"
#include "velmor/core/constants.hpp"
#include "velmor/ipc/frame_checks.hpp"
#include "velmor/ipc/handshake.hpp"
#include "velmor/ipc/listener_status.hpp"
#include "velmor/ipc/message_codec.hpp"
#include "velmor/ipc/request_handler.hpp"
#include "velmor/ipc/switchboard_secret.hpp"

namespace velmor::ipc::detail {

// Bounds the `ClientHello` frame: its three fields in their longest accepted encodings take
// about 630 bytes, which leaves room for an ignored member or two.
inline constexpr std::size_t kMaxClientHelloLen = 4096;

// What the accept loop hands every connection.
struct SessionContext {
  std::shared_ptr<IpcRequestHandler> handler;
  std::shared_ptr<Permits> overall_requests;
  std::shared_ptr<ListenerStatus> status;
  std::chrono::milliseconds handshake_timeout;
  std::chrono::milliseconds request_timeout;
  std::size_t per_connection_requests;
};

template <class Stream>
asio::awaitable<Status<>> write_frame(Stream& stream, const std::vector<std::uint8_t>& body) {
  if (body.size() > kMaxFrameLen) co_return err(ClientError("local IPC frame exceeds limit"));
  const auto n = static_cast<std::uint32_t>(body.size());
  const std::array<std::uint8_t, 4> prefix{
      static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
      static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
  // The stream is in non-blocking mode: what the socket takes at once is written here, which
  // for an answer of a usual size is all of it and spares a round through the executor; only
  // the rest waits for the socket.
  asio::error_code ec;
  std::size_t written = stream.write_some(
      std::array<asio::const_buffer, 2>{asio::buffer(prefix), asio::buffer(body)}, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    written = 0;
  }
  if (!ec && written < 4 + body.size()) {
    const std::array<asio::const_buffer, 2> rest{
        asio::buffer(prefix) + std::min<std::size_t>(written, 4),
        asio::buffer(body) + (written > 4 ? written - 4 : 0)};
    auto [waited, more] = co_await asio::async_write(stream, rest, kAsTuple);
    ec = waited;
    written += more;
  }
  if (ec) {
    co_return err(ClientError::io(
        written < 4 ? "write local IPC frame length" : "write local IPC frame", ec));
  }
  co_return Status<>();
}

// The connection's place counts as proven once the adapter's proof checks, before `ServerAuth`
// goes out, so an adapter that has read `ServerAuth` holds a place that no newcomer takes.
template <class Stream>
asio::awaitable<Result<SecretBytes>> run_handshake(Stream& stream, FrameReader<Stream>& reader,
                                                   const SwitchboardSecret& secret,
                                                   ConnectionPlace& place) {
  ServerHello hello;
  fill_random(hello.server_nonce);
  auto sent = co_await write_frame(stream, encode_server_hello(hello));
  if (!sent) co_return err(std::move(sent).error());

  auto body = co_await reader.next();
  if (!body) co_return err(std::move(body).error());
  if (!*body) co_return err(ClientError("adapter closed during local IPC handshake"));
  auto client = decode_client_hello(**body);
  if (!client) co_return err(std::move(client).error().context("decode local IPC frame"));
  if (client->version != kProtocolVersion) {
    co_return err(ClientError("local IPC protocol mismatch"));
  }
  const Sha256Digest expected = handshake_proof(secret.key(), constants::kHandshakeClientProofLabel,
                                                hello.server_nonce, client->client_nonce);
  if (!constant_time_eq32(expected, client->proof)) {
    co_return err(ClientError("local IPC client authentication failed"));
  }
  if (!place.prove()) co_return err(ClientError("local IPC connection dropped for a newer one"));
  ServerAuth auth;
  auth.proof = handshake_proof(secret.key(), constants::kHandshakeServerProofLabel,
                               hello.server_nonce, client->client_nonce);
  auto answered = co_await write_frame(stream, encode_server_auth(auth));
  if (!answered) co_return err(std::move(answered).error());
  co_return derive_session_key(secret.key(), hello.server_nonce, client->client_nonce);
}

// Ends the guard's watches however the session ends.
template <class Stream>
struct GuardCloser {
  StepGuard<Stream>& guard;
  ~GuardCloser() { guard.close(); }
};

// The handler's answer, or none when it threw (a handler that throws has failed the request,
// not the connection).
inline asio::awaitable<std::optional<IpcReply>> await_handler(IpcRequestHandler& handler,
                                                              IpcRequest request) {
  try {
    // Awaited into a local first: GCC 12 destroys a co_await result inside a braced initializer
    // twice.
    IpcReply reply = co_await handler.handle(std::move(request));
    co_return std::optional<IpcReply>(std::move(reply));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

template <class Stream>
asio::awaitable<Status<>> run_frame_loop(Stream& stream, FrameReader<Stream>& reader,
                                         StepGuard<Stream>& guard, const SessionContext& ctx,
                                         FrameProver& prover) {
  const auto own_requests = std::make_shared<Permits>(ctx.per_connection_requests);
  std::uint64_t expected_request = 1;
  std::uint64_t next_answer = 1;
  while (true) {
    auto body = co_await reader.next();
    if (!body) co_return err(std::move(body).error());
    if (!*body) co_return Status<>();
    auto frame = decode_authenticated_frame(**body);
    reader.release();  // the frame owns copies of its fields; a large body can go
    if (!frame) co_return err(std::move(frame).error().context("decode local IPC frame"));
    auto checked = check_request_frame(*frame, prover, expected_request);
    if (!checked) co_return err(std::move(checked).error());
    ++expected_request;

    IpcReply reply;
    {
      const HeldPermit own = HeldPermit::try_take(own_requests);
      const HeldPermit overall = HeldPermit::try_take(ctx.overall_requests);
      if (!own.held() || !overall.held()) {
        reply = new_public_ipc_error(PublicIpcErrorCode::LOCAL_BUSY);
      } else {
        ctx.status->inflight_requests.fetch_add(1);
        IpcRequest request{frame->route_id, std::move(frame->payload), frame->request_id};
        // The handler runs in this coroutine; the guard cancels its work at the request limit,
        // and when the adapter leaves, since nobody is left to receive the answer. Bytes of a
        // next frame already read mean the adapter is still there.
        guard.begin(std::chrono::steady_clock::now() + ctx.request_timeout, !reader.holds_more());
        std::optional<IpcReply> answered = co_await await_handler(*ctx.handler, std::move(request));
        guard.end();
        co_await asio::this_coro::reset_cancellation_state();
        ctx.status->inflight_requests.fetch_sub(1);
        if (const auto& gone = guard.peer_gone()) {
          if (*gone == asio::error::eof) co_return Status<>();
          co_return err(ClientError::io("read local IPC frame length", *gone));
        }
        if (guard.timed_out()) {
          reply = new_public_ipc_error(PublicIpcErrorCode::OUTCOME_UNKNOWN);
        } else if (answered) {
          reply = std::move(*answered);
        } else {
          reply = new_public_ipc_error(PublicIpcErrorCode::INTERNAL);
        }
      }
    }  // both permits go back here, before the answer is written

    AuthenticatedFrame answer;
    answer.sequence = next_answer;
    answer.request_id = frame->request_id;
    answer.route_id = std::move(frame->route_id);
    std::vector<std::uint8_t> encoded;
    try {
      if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&reply)) {
        answer.kind = FrameKind::Response;
        answer.payload = std::move(*bytes);
      } else {
        answer.kind = FrameKind::Error;
        try {
          answer.payload = encode_public_ipc_error(std::get<PublicIpcError>(reply));
        } catch (const std::bad_alloc&) {
          co_return err(ClientError("encode public IPC error"));
        }
      }
      answer.proof = prover.prove(FrameDirection::client_to_adapter, answer);
      encoded = encode_authenticated_frame(answer);
    } catch (const std::bad_alloc&) {
      co_return err(ClientError("encode local IPC frame"));
    }
    answer.payload = {};
    auto written = co_await write_frame(stream, encoded);
    if (!written) co_return err(std::move(written).error());
    if (next_answer == std::numeric_limits<std::uint64_t>::max()) {
      co_return err(ClientError("local IPC response sequence exhausted"));
    }
    ++next_answer;
  }
}

// The session: the handshake within its deadline, then the frame loop. Ends with nothing when
// the adapter closes between frames, else with the reason. `cut` is the signal bound to the
// session's task, on which the guard cancels a step's work.
template <class Stream>
asio::awaitable<Status<>> run_ipc_session(Stream& stream, const SessionContext& ctx,
                                          const SwitchboardSecret& secret,
                                          std::shared_ptr<asio::cancellation_signal> cut,
                                          ConnectionPlace& place) {
  asio::error_code mode_failed;
  stream.non_blocking(true, mode_failed);  // for the writes that go out at once
  if (mode_failed)
    co_return err(ClientError::io("set local IPC connection non-blocking", mode_failed));
  FrameReader<Stream> reader(stream, kMaxClientHelloLen, 4 + kMaxClientHelloLen);
  const auto guard = std::make_shared<StepGuard<Stream>>(stream, std::move(cut));
  const GuardCloser<Stream> closer{*guard};

  guard->begin(std::chrono::steady_clock::now() + ctx.handshake_timeout, false);
  Result<SecretBytes> key = err(ClientError("local IPC handshake failed"));
  try {
    key = co_await run_handshake(stream, reader, secret, place);
  } catch (const std::exception&) {
    // a cancellation that came after the last wait had already ended; the guard says why
  }
  guard->end();
  co_await asio::this_coro::reset_cancellation_state();
  if (guard->timed_out()) co_return err(ClientError("local IPC handshake timed out"));
  if (!key) co_return err(std::move(key).error());
  reader.widen(kMaxFrameLen, FrameReader<Stream>::kBufferSize);

  FrameProver prover(std::span<const std::uint8_t, 32>(key->data(), 32));
  co_return co_await run_frame_loop(stream, reader, *guard, ctx, prover);
}

// The body of one connection's task: runs the session, drops its end reason, then updates the
// count of served adapters and gives the connection's place back.
template <class Stream>
asio::awaitable<void> ipc_connection_task(Stream stream, std::shared_ptr<ConnectionPlace> place,
                                          SessionContext ctx, SwitchboardSecret secret,
                                          std::shared_ptr<asio::cancellation_signal> cut) {
  auto ended = co_await run_ipc_session(stream, ctx, secret, std::move(cut), *place);
  (void)ended;
  asio::error_code ignored;
  stream.close(ignored);
  ctx.status->active_connections.fetch_sub(1);
  place.reset();
}

}  // namespace velmor::ipc::detail

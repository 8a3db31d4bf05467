#pragma once
// One adapter connection from the handshake to its end, over any Asio byte stream: the server
// hello, the adapter's proof, the server's proof, then strictly one request at a time: read a
// frame, check it, hand it to the handler under the request limit, write the proven answer.
// A frame that breaks a rule ends the connection without an answer; an adapter that leaves while
// its request runs ends it too, and the handler's work is cancelled.

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "request_permits.hpp"
#include "velmor/base/random.hpp"
#include "velmor/core/constants.hpp"
#include "velmor/ipc/frame_checks.hpp"
#include "velmor/ipc/handshake.hpp"
#include "velmor/ipc/listener_status.hpp"
#include "velmor/ipc/message_codec.hpp"
#include "velmor/ipc/request_handler.hpp"
#include "velmor/ipc/switchboard_secret.hpp"

namespace velmor::ipc::detail {

// What the accept loop hands every connection.
struct SessionContext {
  std::shared_ptr<IpcRequestHandler> handler;
  std::shared_ptr<Permits> overall_requests;
  std::shared_ptr<ListenerStatus> status;
  std::chrono::milliseconds handshake_timeout;
  std::chrono::milliseconds request_timeout;
  std::size_t per_connection_requests;
};

inline constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// One frame body, or none at the end of the stream (the peer closed between frames, also after
// part of the length prefix).
template <class Stream>
asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>> read_frame(Stream& stream) {
  std::array<std::uint8_t, 4> prefix{};
  auto [ec, got] = co_await asio::async_read(stream, asio::buffer(prefix), kAsTuple);
  (void)got;
  if (ec) {
    if (ec == asio::error::eof) co_return std::optional<std::vector<std::uint8_t>>();
    co_return err(ClientError::io("read local IPC frame length", ec));
  }
  const std::uint32_t n = std::uint32_t{prefix[0]} | (std::uint32_t{prefix[1]} << 8) |
                          (std::uint32_t{prefix[2]} << 16) | (std::uint32_t{prefix[3]} << 24);
  if (n == 0 || n > kMaxFrameLen) co_return err(ClientError("invalid local IPC frame length"));
  // Sized only after the range check: a peer can make us reserve at most one frame's bytes.
  std::vector<std::uint8_t> body(n);
  auto [ec2, got2] = co_await asio::async_read(stream, asio::buffer(body), kAsTuple);
  (void)got2;
  if (ec2) {
    if (ec2 == asio::error::eof) {
      co_return err(ClientError("early eof").context("read local IPC frame"));
    }
    co_return err(ClientError::io("read local IPC frame", ec2));
  }
  co_return std::optional<std::vector<std::uint8_t>>(std::move(body));
}

template <class Stream>
asio::awaitable<Status<>> write_frame(Stream& stream, const std::vector<std::uint8_t>& body) {
  if (body.size() > kMaxFrameLen) co_return err(ClientError("local IPC frame exceeds limit"));
  const auto n = static_cast<std::uint32_t>(body.size());
  const std::array<std::uint8_t, 4> prefix{
      static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
      static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(prefix), asio::buffer(body)};
  auto [ec, written] = co_await asio::async_write(stream, buffers, kAsTuple);
  if (ec) {
    co_return err(ClientError::io(
        written < 4 ? "write local IPC frame length" : "write local IPC frame", ec));
  }
  co_return Status<>();
}

template <class Stream>
asio::awaitable<Result<SecretBytes>> run_handshake(Stream& stream,
                                                   const SwitchboardSecret& secret) {
  ServerHello hello;
  fill_random(hello.server_nonce);
  auto sent = co_await write_frame(stream, encode_server_hello(hello));
  if (!sent) co_return err(std::move(sent).error());

  auto body = co_await read_frame(stream);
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
  ServerAuth auth;
  auth.proof = handshake_proof(secret.key(), constants::kHandshakeServerProofLabel,
                               hello.server_nonce, client->client_nonce);
  auto answered = co_await write_frame(stream, encode_server_auth(auth));
  if (!answered) co_return err(std::move(answered).error());
  co_return derive_session_key(secret.key(), hello.server_nonce, client->client_nonce);
}

// Keeps the handler's answer one alternative of the race below (an `IpcReply` is itself a
// variant, which the awaitable operators would otherwise flatten into the race's result).
struct HandlerAnswer {
  IpcReply reply;
};

inline asio::awaitable<HandlerAnswer> await_handler(IpcRequestHandler& handler,
                                                    IpcRequest request) {
  // Awaited into a local first: GCC 12 destroys a co_await result inside a braced initializer
  // twice.
  IpcReply reply = co_await handler.handle(std::move(request));
  co_return HandlerAnswer{std::move(reply)};
}

// How a request ended that the adapter's departure cut short.
struct PeerGone {
  asio::error_code reason;  // eof when the adapter closed, else the failure (a reset, say)
};

// Completes once the adapter has gone while a request runs: the socket turns readable and a peek
// finds the end of the stream or an error. Bytes of a next frame stay unread (the frame is read
// after the answer has been written), so from then on it only waits to be cancelled.
template <class Stream>
asio::awaitable<PeerGone> wait_for_peer_gone(Stream& stream) {
  asio::error_code ec;
  stream.non_blocking(true, ec);
  while (true) {
    auto [waited] = co_await stream.async_wait(Stream::wait_read, kAsTuple);
    if (waited == asio::error::operation_aborted) co_return PeerGone{waited};  // the answer won
    if (!waited) {
      std::uint8_t byte = 0;
      asio::error_code peeked;
      const std::size_t n = stream.receive(asio::buffer(&byte, 1), Stream::message_peek, peeked);
      if (peeked == asio::error::would_block || peeked == asio::error::try_again) continue;
      if (!peeked && n > 0) break;  // the next frame is arriving
      co_return PeerGone{peeked ? peeked : asio::error::eof};
    } else {
      co_return PeerGone{waited};
    }
  }
  asio::steady_timer forever(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
  auto [cancelled] = co_await forever.async_wait(kAsTuple);
  co_return PeerGone{cancelled};
}

template <class Stream>
asio::awaitable<Status<>> run_frame_loop(Stream& stream, const SessionContext& ctx,
                                         std::span<const std::uint8_t, 32> key) {
  const auto own_requests = std::make_shared<Permits>(ctx.per_connection_requests);
  std::uint64_t expected_request = 1;
  std::uint64_t next_answer = 1;
  while (true) {
    auto body = co_await read_frame(stream);
    if (!body) co_return err(std::move(body).error());
    if (!*body) co_return Status<>();
    auto frame = decode_authenticated_frame(**body);
    if (!frame) co_return err(std::move(frame).error().context("decode local IPC frame"));
    body->reset();  // the frame owns copies of its fields; the raw body can go
    auto checked = check_request_frame(*frame, key, expected_request);
    if (!checked) co_return err(std::move(checked).error());
    ++expected_request;

    IpcReply reply;
    {
      const HeldPermit own = HeldPermit::try_take(own_requests);
      const HeldPermit overall = HeldPermit::try_take(ctx.overall_requests);
      if (!own.held() || !overall.held()) {
        reply = new_public_ipc_error(PublicIpcErrorCode::LOCAL_BUSY);
      } else {
        using namespace asio::experimental::awaitable_operators;
        ctx.status->inflight_requests.fetch_add(1);
        IpcRequest request{frame->route_id, std::move(frame->payload), frame->request_id};
        // One race of three: the handler's answer, the request limit (whose win drops the
        // handler's task) and the adapter leaving, which cancels the handler's work too since
        // nobody is left to receive the answer.
        asio::steady_timer limit(co_await asio::this_coro::executor, ctx.request_timeout);
        std::optional<PeerGone> gone;
        try {
          auto outcome = co_await (await_handler(*ctx.handler, std::move(request)) ||
                                   limit.async_wait(kAsTuple) || wait_for_peer_gone(stream));
          if (auto* answer = std::get_if<HandlerAnswer>(&outcome)) {
            reply = std::move(answer->reply);
          } else if (auto* peer = std::get_if<PeerGone>(&outcome)) {
            gone = *peer;
          } else {
            reply = new_public_ipc_error(PublicIpcErrorCode::OUTCOME_UNKNOWN);
          }
        } catch (const std::exception&) {
          // A handler that throws has failed the request, not the connection.
          reply = new_public_ipc_error(PublicIpcErrorCode::INTERNAL);
        }
        ctx.status->inflight_requests.fetch_sub(1);
        if (gone) {
          if (gone->reason == asio::error::eof) co_return Status<>();
          co_return err(ClientError::io("read local IPC frame length", gone->reason));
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
      answer.proof = frame_proof(key, FrameDirection::client_to_adapter, answer);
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
// the adapter closes between frames, else with the reason.
template <class Stream>
asio::awaitable<Status<>> run_ipc_session(Stream& stream, const SessionContext& ctx,
                                          const SwitchboardSecret& secret) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<SecretBytes> session_key;
  {
    asio::steady_timer deadline(co_await asio::this_coro::executor, ctx.handshake_timeout);
    auto outcome = co_await (run_handshake(stream, secret) || deadline.async_wait(kAsTuple));
    if (outcome.index() == 1) co_return err(ClientError("local IPC handshake timed out"));
    auto& key = std::get<0>(outcome);
    if (!key) co_return err(std::move(key).error());
    session_key.emplace(std::move(*key));
  }
  co_return co_await run_frame_loop(stream, ctx,
                                    std::span<const std::uint8_t, 32>(session_key->data(), 32));
}

// The body of one connection's task: runs the session, drops its end reason, then updates the
// count of served adapters and gives the connection permit back.
template <class Stream>
asio::awaitable<void> ipc_connection_task(Stream stream, HeldPermit permit, SessionContext ctx,
                                          SwitchboardSecret secret) {
  auto ended = co_await run_ipc_session(stream, ctx, secret);
  (void)ended;
  asio::error_code ignored;
  stream.close(ignored);
  ctx.status->active_connections.fetch_sub(1);
  permit.reset();
}

}  // namespace velmor::ipc::detail

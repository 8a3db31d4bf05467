/*
 * Carries JSON-RPC messages to Velmorix over one connection at a time and writes the answers back.
 * submit() queues a message in waiting_; run() connects once there is something to send, moves the
 * message to in_flight_ and sends it, while receive() matches answers to in_flight_ by request id.
 * When a connection breaks, its unanswered messages are queued again or answered with an error.
 * The coroutines and callbacks share this state without locks, so they must not run concurrently,
 * and the state may have changed after a co_await.
 */
#include "velmor/client/adapter_session.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <iostream>

#include "velmor/base/random.hpp"
#include "velmor/ipc/message_codec.hpp"

namespace velmor::client {
namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::chrono::milliseconds kFirstRetryDelay{50};
constexpr std::chrono::milliseconds kMaxRetryDelay{500};

void log_line(std::string_view text) {
  std::cerr << "velmor-client: " << text << std::endl;
}

}  // namespace

AdapterSession::AdapterSession(asio::any_io_executor executor, AdapterOptions options,
                               Locate locate, WriteLine write_line)
    : executor_(executor),
      options_(std::move(options)),
      locate_(std::move(locate)),
      write_line_(std::move(write_line)),
      wakeup_(executor, 1) {
  fill_random(request_id_base_);
}

void AdapterSession::submit(std::string line, bool truncated) {
  if (stopping_) return;
  auto read = read_mcp_line(std::move(line), truncated);
  if (auto* local = std::get_if<LocalAnswer>(&read)) {
    write(local->line);
    return;
  }
  waiting_.push_back(Pending{std::move(std::get<OutgoingMessage>(read)), next_request_id(), false});
  wake();
}

// Unanswered requests get up to `grace` to finish; with none left the session stops at once.
// Cancelling the pending timer in stop() gives its handler an error, so it does not stop again.
void AdapterSession::end_of_input(std::chrono::milliseconds grace) {
  input_ended_ = true;
  grace_timer_.emplace(executor_, grace);
  grace_timer_->async_wait([this](const asio::error_code& ec) {
    if (!ec) stop();
  });
  stop_when_drained();
}

void AdapterSession::stop_when_drained() {
  if (input_ended_ && !stopping_ && waiting_.empty() && in_flight_.empty()) stop();
}

// Drops whatever is still queued or unanswered without a reply. stopping_ is never cleared, and it
// is set before wake() so that run() leaves its loop when it resumes.
void AdapterSession::stop() {
  if (grace_timer_) grace_timer_->cancel();
  stopping_ = true;
  if (connection_) connection_->close();
  connection_.reset();
  waiting_.clear();
  in_flight_.clear();
  wake();
}

asio::awaitable<void> AdapterSession::run() {
  while (!stopping_) {
    const bool can_send =
        !waiting_.empty() && (!connection_ || in_flight_.size() < options_.max_in_flight);
    if (!can_send) {
      co_await wakeup_.async_receive(kAsTuple);
      continue;
    }
    if (!connection_) {
      // The message stays in waiting_ during the connect, so stop_when_drained() still counts it.
      // Messages to be resent are at the front, so the first one decides whether connect() may
      // keep trying.
      auto opened = co_await connect(waiting_.front().resent);
      if (stopping_) break;
      if (!opened) {
        const bool untrusted = opened.error().kind == ipc::ConnectError::Kind::untrusted;
        log_line("cannot reach Velmorix: " + opened.error().detail);
        fail_waiting(untrusted ? untrusted_switchboard_error() : not_running_error());
        stop_when_drained();
        continue;
      }
      connection_ = std::move(*opened);
      ++generation_;
      asio::co_spawn(executor_, receive(connection_, generation_), asio::detached);
    }
    Pending pending = std::move(waiting_.front());
    waiting_.pop_front();
    // Listed before the send, because the answer can arrive while the send is still suspended.
    in_flight_.push_back(std::move(pending));
    const Pending& sent = in_flight_.back();
    // Local copies: during the send connection_ may be reset or replaced, and the old generation
    // then makes connection_broke() ignore a late failure.
    const auto connection = connection_;
    const std::uint64_t generation = generation_;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(sent.message.text.data());
    // The send copies the payload into its frame before it first waits; only then may an answer
    // remove the entry that `sent` refers to.
    auto written = co_await connection->send(sent.request_id, options_.route_id,
                                             {bytes, sent.message.text.size()});
    if (!written) {
      log_line("connection to Velmorix broke: " + written.error().message());
      connection_broke(generation);
    }
  }
}

asio::awaitable<Result<std::shared_ptr<ipc::SwitchboardConnection>, ipc::ConnectError>>
AdapterSession::connect(bool resending) {
  // A request waiting to be sent again gives the program a moment to come back (an update's
  // restart); a new request is answered at once.
  const auto give_up = std::chrono::steady_clock::now() +
                       (resending ? options_.resend_window : std::chrono::milliseconds(0));
  auto delay = kFirstRetryDelay;
  for (;;) {
    // Looked up anew on each try, since a restarted program may have another socket path or
    // secret.
    auto target = locate_();
    Result<ipc::SwitchboardConnection, ipc::ConnectError> opened =
        err(ipc::ConnectError{ipc::ConnectError::Kind::absent, ""});
    if (!target) {
      opened = err(ipc::ConnectError{ipc::ConnectError::Kind::absent, target.error().message()});
    } else {
      opened = co_await ipc::SwitchboardConnection::open(target->socket_path, target->secret,
                                                         options_.handshake_timeout);
    }
    if (opened) {
      co_return std::make_shared<ipc::SwitchboardConnection>(std::move(*opened));
    }
    // With a window of 1000 ms and instant failures, the tries fall at about 0, 50, 150, 350 and
    // 750 ms; the next delay of 500 would pass the limit, so the error is returned. A window of 0
    // gives a single try.
    if (stopping_ || opened.error().kind == ipc::ConnectError::Kind::untrusted ||
        std::chrono::steady_clock::now() + delay > give_up) {
      co_return err(std::move(opened).error());
    }
    asio::steady_timer pause(executor_, delay);
    co_await pause.async_wait(kAsTuple);
    delay = std::min(delay * 2, kMaxRetryDelay);
  }
}

asio::awaitable<void> AdapterSession::receive(
    std::shared_ptr<ipc::SwitchboardConnection> connection, std::uint64_t generation) {
  for (;;) {
    auto answer = co_await connection->receive();
    if (generation != generation_ || stopping_) co_return;
    if (!answer || !*answer) {
      log_line(answer ? "Velmorix closed the connection"
                      : "connection to Velmorix broke: " + answer.error().message());
      connection_broke(generation);
      co_return;
    }
    const auto match = std::find_if(in_flight_.begin(), in_flight_.end(), [&](const Pending& p) {
      return p.request_id == (*answer)->request_id;
    });
    if (match == in_flight_.end()) {
      log_line("Velmorix answered a request that was not asked");
      connection_broke(generation);
      co_return;
    }
    deliver(*match, std::move(**answer));
    in_flight_.erase(match);
    wake();
    stop_when_drained();
  }
}

void AdapterSession::deliver(const Pending& pending, ipc::SwitchboardAnswer answer) {
  const ReplyTarget& target = pending.message.target;
  if (answer.kind == ipc::FrameKind::Response) {
    const std::string_view body(reinterpret_cast<const char*>(answer.payload.data()),
                                answer.payload.size());
    write(response_line(body, target));
    return;
  }
  auto error = ipc::decode_public_ipc_error(answer.payload);
  write(error_reply(target,
                    error ? *error : ipc::new_public_ipc_error(ipc::PublicIpcErrorCode::INTERNAL)));
}

void AdapterSession::connection_broke(std::uint64_t generation) {
  // The sender and the receiver can both report the same break; the second report finds
  // connection_ empty or a newer generation.
  if (generation != generation_ || !connection_) return;
  connection_->close();
  connection_.reset();
  // Requests that are safe to repeat go first, in their order; the others may have been carried
  // out and are never sent twice.
  std::deque<Pending> again;
  for (Pending& pending : in_flight_) {
    // One repeat at most: a message caught by a second break is answered with OUTCOME_UNKNOWN.
    if (pending.message.retry_safe && !pending.resent) {
      pending.resent = true;
      again.push_back(std::move(pending));
    } else {
      write(error_reply(pending.message.target,
                        ipc::new_public_ipc_error(ipc::PublicIpcErrorCode::OUTCOME_UNKNOWN)));
    }
  }
  in_flight_.clear();
  // Pushed in reverse to keep the order: A and B put ahead of a waiting C give A, B, C.
  for (auto it = again.rbegin(); it != again.rend(); ++it) waiting_.push_front(std::move(*it));
  wake();
  stop_when_drained();
}

void AdapterSession::fail_waiting(const ipc::PublicIpcError& error) {
  // Taken out first, since write() can call stop(), which clears waiting_.
  std::deque<Pending> failed = std::move(waiting_);
  waiting_.clear();
  for (const Pending& pending : failed) write(error_reply(pending.message.target, error));
}

void AdapterSession::write(const std::optional<std::string>& line) {
  if (!line || stopping_) return;
  if (!write_line_(*line)) stop();
}

// The cancel ends only a receive that is already pending and is not remembered; run() misses
// nothing because it does not suspend between testing its condition and waiting.
void AdapterSession::wake() {
  wakeup_.cancel();
}

ipc::RequestId AdapterSession::next_request_id() {
  ipc::RequestId id = request_id_base_;
  const std::uint64_t n = ++request_counter_;
  // The counter goes into bytes 8 to 15, lowest byte first: n = 1 flips one bit of byte 8, n = 256
  // one bit of byte 9. Ids therefore differ within a session until the counter wraps.
  for (int i = 0; i < 8; ++i) id[8 + i] ^= static_cast<std::uint8_t>(n >> (8 * i));
  return id;
}

}  // namespace velmor::client

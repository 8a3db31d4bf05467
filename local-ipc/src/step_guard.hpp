#pragma once
// Cuts one step of a session short, the handshake or a request: at its deadline, or, for a
// request, when the adapter leaves while it runs. Cutting short emits terminal cancellation on
// the session's signal, which reaches whatever the step is waiting for.
//
// Both watches are set up lazily, so that a step that ends at once costs no system call. The
// session has one timer; it stays armed past the end of a step and, when it fires, moves on to
// the running step's deadline or rests until the next step. The watch for the adapter leaving
// starts only after the step has given up the strand once, so a handler that answers at once
// never starts it.
//
// Every member runs on the session's strand.

#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <asio/socket_base.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace velmor::ipc::detail {

template <class Stream>
class StepGuard : public std::enable_shared_from_this<StepGuard<Stream>> {
 public:
  using Clock = std::chrono::steady_clock;

  StepGuard(Stream& stream, std::shared_ptr<asio::cancellation_signal> cut)
      : stream_(stream), cut_(std::move(cut)), timer_(stream.get_executor()) {}
  StepGuard(const StepGuard&) = delete;
  StepGuard& operator=(const StepGuard&) = delete;

  // Starts a step that must end by `deadline`. With `watch_peer`, the adapter leaving ends it too.
  void begin(Clock::time_point deadline, bool watch_peer) {
    active_ = true;
    timed_out_ = false;
    peer_gone_.reset();
    deadline_ = deadline;
    if (!armed_ || armed_until_ > deadline) arm(deadline);
    if (watch_peer) {
      asio::post(stream_.get_executor(),
                 [self = this->shared_from_this(), step = step_] { self->start_watch(step); });
    }
  }

  // Ends the step: from here on neither watch acts on it.
  void end() {
    active_ = false;
    ++step_;
    if (watching_) {
      watching_ = false;
      asio::error_code ignored;
      stream_.cancel(ignored);  // only the watch's peek is outstanding while a step runs
    }
  }

  // The session is over: ends any step and stops the timer for good.
  void close() {
    end();
    closed_ = true;
    timer_.cancel();
  }

  bool timed_out() const { return timed_out_; }
  // Set when the adapter left while the step ran: eof when it closed, else the failure.
  const std::optional<asio::error_code>& peer_gone() const { return peer_gone_; }

 private:
  void arm(Clock::time_point at) {
    if (closed_) return;
    armed_ = true;
    armed_until_ = at;
    timer_.expires_at(at);  // a wait already pending completes as superseded
    timer_.async_wait([self = this->shared_from_this(),
                       wait = ++waits_](const asio::error_code& ec) { self->on_timer(wait, ec); });
  }

  void on_timer(std::uint64_t wait, const asio::error_code& ec) {
    if (wait != waits_) return;  // superseded by a nearer deadline
    armed_ = false;
    if (ec || !active_) return;
    if (Clock::now() >= deadline_) {
      timed_out_ = true;
      cut_->emit(asio::cancellation_type::terminal);
    } else {
      arm(deadline_);
    }
  }

  void start_watch(std::uint64_t step) {
    if (step != step_ || !active_) return;
    watching_ = true;
    stream_.async_receive(
        asio::buffer(&peeked_, 1), Stream::message_peek,
        [self = this->shared_from_this(), step](const asio::error_code& ec, std::size_t n) {
          self->on_peek(step, ec, n);
        });
  }

  void on_peek(std::uint64_t step, const asio::error_code& ec, std::size_t n) {
    if (step != step_) return;  // the step ended, which cancelled the peek
    watching_ = false;
    if (ec == asio::error::operation_aborted) return;
    if (!ec && n > 0) return;  // the next frame is arriving; it stays unread until the answer
    peer_gone_ = ec ? ec : asio::error::eof;
    cut_->emit(asio::cancellation_type::terminal);
  }

  Stream& stream_;
  std::shared_ptr<asio::cancellation_signal> cut_;
  asio::steady_timer timer_;
  bool armed_ = false;
  Clock::time_point armed_until_{};
  std::uint64_t waits_ = 0;
  bool closed_ = false;

  bool active_ = false;
  std::uint64_t step_ = 0;
  Clock::time_point deadline_{};
  bool timed_out_ = false;
  bool watching_ = false;
  std::uint8_t peeked_ = 0;
  std::optional<asio::error_code> peer_gone_;
};

}  // namespace velmor::ipc::detail

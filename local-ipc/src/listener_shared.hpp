#pragma once
// What the accept loops of the Unix socket and of the named pipe share: the state behind the
// listener's handle, the pause after a failed accept that the shutdown cuts short, the claim of
// the endpoint, and the admission of an accepted connection into a place and a session of its
// own. The files of each system accept the connection and learn its peer.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "ipc_session.hpp"
#include "velmor/ipc/switchboard_listener.hpp"
#include "velmor/platform/switchboard_endpoint.hpp"

namespace velmor::ipc {

struct SwitchboardHandle::Shared {
  using Strand = asio::strand<asio::any_io_executor>;
  explicit Shared(Strand s) : strand(s), wakeup(s, asio::steady_timer::time_point::max()) {}

  Strand strand;
  std::shared_ptr<ListenerStatus> status = std::make_shared<ListenerStatus>();
  std::string pipe_name;
  std::filesystem::path socket_path;
  std::atomic<bool> stop_sent{false};
  // Touched only on the strand: the shutdown flag, the timer whose cancellation wakes the loop
  // from a pause, and what wakes it from its wait for the next connection (the acceptor's or
  // the waiting instance's cancellation), set while there is such a wait.
  bool stop_requested = false;
  asio::steady_timer wakeup;
  std::function<void()> cancel_wait;
};

namespace detail {

// The pause after a failed accept or instance: from 40 ms, doubling up to a second, and from the
// start again after a success.
class RetryDelay {
 public:
  std::chrono::milliseconds next() {
    const auto now = delay_;
    delay_ = std::min(delay_ * 2, kMax);
    return now;
  }
  void reset() { delay_ = kFirst; }

 private:
  static constexpr std::chrono::milliseconds kFirst{40};
  static constexpr std::chrono::milliseconds kMax{1000};
  std::chrono::milliseconds delay_ = kFirst;
};

// Waits `delay` unless the shutdown signal comes first.
asio::awaitable<void> wait_or_shutdown(SwitchboardHandle::Shared& shared,
                                       std::chrono::milliseconds delay);

// The step of the errors of a start.
inline constexpr const char* kClaimStep = "claim Velmor local switchboard pipe";

// Claims the endpoint that `secret` names, in the options' folder or the platform's.
Result<platform::SwitchboardEndpoint> claim_switchboard_endpoint(const SwitchboardSecret& secret,
                                                                 const ListenerOptions& options);

// The places and the sessions' context of one listener. Each accepted connection takes a place
// (a newer one may take the place of the oldest that has not proven itself) and is served in a
// session on its strand; while every place holds a proven connection, it is closed at once.
class ConnectionAdmission {
 public:
  ConnectionAdmission(std::shared_ptr<IpcRequestHandler> handler, const ListenerOptions& options,
                      std::shared_ptr<ListenerStatus> status);

  // `peer` (a process id, 0 when unknown) ranks the connections that have not proven themselves.
  template <class Stream, class Executor>
  void admit(Stream stream, const Executor& strand, long peer, const SwitchboardSecret& secret) {
    // The signal on which the session cancels what a step waits for; the task's completion
    // keeps it alive as long as the task can be cancelled through it. Dropping the connection
    // for a newer one cancels through it too, on the connection's strand.
    auto cut = std::make_shared<asio::cancellation_signal>();
    auto drop = [strand, weak = std::weak_ptr<asio::cancellation_signal>(cut)] {
      asio::post(strand, [weak] {
        if (auto signal = weak.lock()) signal->emit(asio::cancellation_type::terminal);
      });
    };
    bool dropped_one = false;
    std::shared_ptr<ConnectionPlace> place = places_->admit(peer, drop, dropped_one);
    if (!place) {
      context_.status->set_last_error(capacity_text_);
      asio::error_code ignored;
      stream.close(ignored);
      return;
    }
    if (dropped_one) context_.status->set_last_error(unproven_dropped_text_);
    context_.status->active_connections.fetch_add(1);
    asio::co_spawn(
        strand,
        ipc_connection_task(std::move(stream), std::move(place), context_, secret.clone(), cut),
        asio::bind_cancellation_slot(cut->slot(), [cut](std::exception_ptr) {}));
  }

 private:
  std::shared_ptr<ConnectionPlaces> places_;
  SessionContext context_;
  std::string capacity_text_;
  std::string unproven_dropped_text_;
};

}  // namespace detail
}  // namespace velmor::ipc

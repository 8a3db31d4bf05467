#pragma once
// The presence heartbeat: while a session is stored, the client tells the service now and then
// that this installation is present (POST /api/v1/presence/heartbeat). The background loop and
// the page's `client_heartbeat` share one state, whose deadline keeps heartbeats at least 25
// seconds apart, lets a retry-after of the service push the next one later and spaces out
// failures with a growing, jittered backoff.
//
// Times come from a monotonic clock; the wall clock is never read. The clock and the random
// draw of the jitter can be replaced, so tests step time by hand.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/base/result.hpp"

namespace velmor::app {

// How a heartbeat request ended: any JSON reply is a success; an error text that carries
// "[retry_after: N]" (N a decimal number, then "]") asks for a wait of N seconds; any other
// error text is a plain failure.
struct HeartbeatOutcome {
  enum class Kind { success, retry_after, failure };
  Kind kind = Kind::failure;
  std::chrono::seconds retry_after{0};  // capped at a year, so a deadline stays on the clock
};
HeartbeatOutcome classify_heartbeat_reply(const Result<nlohmann::json>& reply);

class PresenceHeartbeat {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = Clock::duration;

  static constexpr std::chrono::seconds kSpacing{25};
  static constexpr std::chrono::seconds kLoopPause{24};
  static constexpr double kLoopPauseFraction = 0.5;
  static constexpr std::chrono::seconds kBackoffStep{30};
  static constexpr std::chrono::seconds kBackoffBaseCap{300};
  static constexpr double kBackoffFraction = 0.25;
  static constexpr std::chrono::seconds kBackoffCeiling{375};

  struct Options {
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // 32 random bits for each jittered wait.
    std::function<std::uint32_t()> draw;  // the system's random source when empty
  };

  // What the state holds; for the status of tests and diagnostics.
  struct Snapshot {
    std::optional<Clock::time_point> next_deadline;
    std::uint32_t consecutive_failures = 0;
    bool last_ok = false;
  };

  PresenceHeartbeat();
  explicit PresenceHeartbeat(Options options);

  // Sends a heartbeat unless the deadline lies after `now` or no session is stored, and answers
  // whether the latest heartbeat that was sent reached the service. Never fails; blocks for the
  // request, so it runs on the blocking pool.
  //
  // An outcome belongs to the session it was sent for (each sign-in has an installation of its
  // own): until the first heartbeat of the stored session has been answered, there is no failure
  // to report for it, and the answer is true.
  bool send(Clock::time_point now);

  // The latest outcome, without sending.
  bool last_ok() const;
  // The latest outcome as it concerns the stored session (see `send`), without sending.
  bool last_ok_for_stored_session() const;

  Snapshot snapshot() const;
  Clock::time_point now() const { return options_.now(); }

  // How long the loop sleeps after a send finished at `now`: a pause of 24 to 36 seconds, or
  // until the deadline when that is later.
  Duration loop_wait(Clock::time_point now);

 private:
  std::uint32_t draw();

  // The answer for the session of `install_id` (empty: none stored), under the lock.
  bool outcome_for(std::string_view install_id) const;

  Options options_;
  mutable std::mutex mutex_;
  Snapshot state_;
  std::string sent_for_install_id_;  // the session of the latest outcome
};

// The program's one heartbeat state.
PresenceHeartbeat& process_presence_heartbeat();

// `process_presence_heartbeat().send(now)`.
bool send_presence_heartbeat(PresenceHeartbeat::Clock::time_point now);

// The body of the `client_heartbeat` command: with `send`, a heartbeat now (subject to the
// spacing) and its outcome; without, the latest outcome (as it concerns the stored session).
bool client_heartbeat(PresenceHeartbeat& heartbeat, bool send);

// Sleeps for a wait of the loop; tests replace it to step their clock instead.
using HeartbeatSleep = std::function<asio::awaitable<void>(PresenceHeartbeat::Duration)>;

// Forever: a heartbeat on the blocking pool, then the loop's wait. The first heartbeat goes out
// as soon as the loop starts. Ends only when `sleep` throws (or the run time stops).
asio::awaitable<void> heartbeat_loop(PresenceHeartbeat& heartbeat, HeartbeatSleep sleep = {});

}  // namespace velmor::app

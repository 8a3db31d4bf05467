/*
 * Sends presence heartbeats for the stored session and keeps them apart by a deadline that all
 * callers share. A send loads the session, claims the deadline, posts without holding the lock and
 * then sets the next deadline from the outcome. Success waits the normal spacing, a server's
 * retry-after is honoured, and other failures back off with random variation. The loop sends, asks
 * how long to wait, and sleeps; other callers can send too or just read the last outcome.
 */
#include "velmor/app/shell/presence_heartbeat.hpp"

#include <algorithm>
#include <array>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "velmor/app/client/authenticated_request.hpp"
#include "velmor/base/random.hpp"
#include "velmor/core/async/runtime.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/core/session/retry_backoff.hpp"

namespace velmor::app {
namespace {

constexpr std::string_view kHeartbeatPath = "/api/v1/presence/heartbeat";
constexpr std::string_view kRetryAfterMarker = "[retry_after: ";
// A retry-after beyond a year is taken as a year: the deadline must stay on the clock's range.
constexpr std::chrono::seconds kLongestRetryAfter = std::chrono::hours(24 * 366);

// The deadline itself no longer counts as pending. For the shared state, the caller must hold the
// lock.
bool deadline_pending(const PresenceHeartbeat::Snapshot& state,
                      PresenceHeartbeat::Clock::time_point now) {
  return state.next_deadline && now < *state.next_deadline;
}

// The stored session when a heartbeat can be sent for it (it holds an access token).
std::optional<StoredCredentials> heartbeat_session() {
  auto loaded = load_stored_credentials();
  if (!loaded.ok() || !loaded->has_value() || (*loaded)->access_token.empty()) return std::nullopt;
  return std::move(**loaded);
}

// The installation a session belongs to; empty without a session.
std::string install_id_of(const std::optional<StoredCredentials>& session) {
  return session ? std::string(session->install_id.view()) : std::string();
}

std::uint32_t system_draw() {
  // Puts four random bytes together with the lowest first, so the bytes 1, 2, 0, 0 give 513.
  auto bytes = random_array<4>();
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

}  // namespace

// The wait is read out of the error text: from "[retry_after: 120]" the part "120" is parsed. A
// missing marker, a missing bracket or an unreadable number makes it an ordinary failure.
HeartbeatOutcome classify_heartbeat_reply(const Result<nlohmann::json>& reply) {
  using Kind = HeartbeatOutcome::Kind;
  if (reply.ok()) return {Kind::success};
  const std::string& text = reply.error().message();
  std::size_t marker = text.find(kRetryAfterMarker);
  if (marker == std::string::npos) return {Kind::failure};
  std::size_t start = marker + kRetryAfterMarker.size();
  std::size_t close = text.find(']', start);
  if (close == std::string::npos) return {Kind::failure};
  auto seconds = parse_retry_after(std::string_view(text).substr(start, close - start));
  if (!seconds) return {Kind::failure};
  auto capped = std::min<std::uint64_t>(*seconds, kLongestRetryAfter.count());
  return {Kind::retry_after, std::chrono::seconds(capped)};
}

PresenceHeartbeat::PresenceHeartbeat() : PresenceHeartbeat(Options{}) {}

PresenceHeartbeat::PresenceHeartbeat(Options options) : options_(std::move(options)) {
  if (!options_.now) options_.now = [] { return Clock::now(); };
}

// A send calls this, and the clock option, with the lock held, so neither option may call back
// into a method that locks.
std::uint32_t PresenceHeartbeat::draw() {
  return options_.draw ? options_.draw() : system_draw();
}

// The last outcome belongs to the installation it was sent for. A different one has no outcome yet
// and is reported as fine; an empty id gets the last outcome. The caller must hold the lock.
bool PresenceHeartbeat::outcome_for(std::string_view install_id) const {
  if (!install_id.empty() && install_id != sent_for_install_id_) return true;
  return state_.last_ok;
}

bool PresenceHeartbeat::send(Clock::time_point now) {
  const std::optional<StoredCredentials> session = heartbeat_session();
  const std::string install_id = install_id_of(session);
  {
    std::lock_guard lock(mutex_);
    // Tested before the missing session, so within the waiting time a caller without a session
    // gets the last outcome, not false.
    if (deadline_pending(state_, now)) return outcome_for(install_id);
  }
  if (!session) return false;
  {
    // Another caller may have sent while the session was loading; the deadline set here keeps
    // every other caller from sending while this request is under way.
    std::lock_guard lock(mutex_);
    if (deadline_pending(state_, now)) return outcome_for(install_id);
    // Should the request throw, this deadline stays in force and the failure count is unchanged.
    state_.next_deadline = now + kSpacing;
  }
  // Runs without the lock, so readers of the state are not held up by the network.
  auto outcome = classify_heartbeat_reply(
      authenticated_post_json(*session, kHeartbeatPath, nlohmann::json::object()));

  std::lock_guard lock(mutex_);
  // The clock is read again so that the wait counts from the end of the request, however long it
  // took.
  Clock::time_point finished = options_.now();
  switch (outcome.kind) {
    case HeartbeatOutcome::Kind::success:
      state_.consecutive_failures = 0;
      state_.next_deadline = finished + kSpacing;
      break;
    case HeartbeatOutcome::Kind::retry_after:
      // The count stops at its maximum, because wrapping to zero would look like a success.
      if (state_.consecutive_failures != std::numeric_limits<std::uint32_t>::max()) {
        ++state_.consecutive_failures;
      }
      // A server wait shorter than the normal spacing is raised to it.
      state_.next_deadline =
          finished +
          std::max<Duration>(outcome.retry_after, std::chrono::duration_cast<Duration>(kSpacing));
      break;
    case HeartbeatOutcome::Kind::failure: {
      if (state_.consecutive_failures != std::numeric_limits<std::uint32_t>::max()) {
        ++state_.consecutive_failures;
      }
      // The count is at least 1 here, so the subtraction cannot wrap. The first failure gives one
      // backoff step, the second two and the third four; the limit of 16 keeps the shift in range.
      std::uint32_t doublings = std::min<std::uint32_t>(state_.consecutive_failures - 1, 16);
      auto base = std::min<std::chrono::seconds>(kBackoffStep * (1u << doublings), kBackoffBaseCap);
      auto wait = jittered_delay_with_draw(base, kBackoffFraction, draw());
      // The random part can carry the wait past either bound, so it is limited once more.
      wait = std::clamp<BackoffDuration>(wait, kSpacing, kBackoffCeiling);
      state_.next_deadline = finished + std::chrono::duration_cast<Duration>(wait);
      break;
    }
  }
  state_.last_ok = outcome.kind == HeartbeatOutcome::Kind::success;
  // Stored together with the outcome under one lock, since outcome_for reads the two as a pair.
  sent_for_install_id_ = install_id;
  return state_.last_ok;
}

bool PresenceHeartbeat::last_ok() const {
  std::lock_guard lock(mutex_);
  return state_.last_ok;
}

bool PresenceHeartbeat::last_ok_for_stored_session() const {
  // The session is loaded before the lock is taken, so other callers do not wait for it.
  const std::string install_id = install_id_of(heartbeat_session());
  std::lock_guard lock(mutex_);
  return outcome_for(install_id);
}

PresenceHeartbeat::Snapshot PresenceHeartbeat::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// Waits at least until the deadline: a pause of 20 seconds with 45 still to go becomes 45. Without
// this the loop would wake only to be turned away.
PresenceHeartbeat::Duration PresenceHeartbeat::loop_wait(Clock::time_point now) {
  auto pause = std::chrono::duration_cast<Duration>(
      jittered_delay_with_draw(kLoopPause, kLoopPauseFraction, draw()));
  std::lock_guard lock(mutex_);
  if (deadline_pending(state_, now)) return std::max(pause, *state_.next_deadline - now);
  return pause;
}

PresenceHeartbeat& process_presence_heartbeat() {
  // Created on the first call and shared by the whole process, so all its users keep to one
  // deadline.
  static PresenceHeartbeat heartbeat;
  return heartbeat;
}

bool send_presence_heartbeat(PresenceHeartbeat::Clock::time_point now) {
  return process_presence_heartbeat().send(now);
}

// Without the send flag no request is made, and the answer is the last outcome as it applies to
// the stored session.
bool client_heartbeat(PresenceHeartbeat& heartbeat, bool send) {
  return send ? heartbeat.send(heartbeat.now()) : heartbeat.last_ok_for_stored_session();
}

asio::awaitable<void> heartbeat_loop(PresenceHeartbeat& heartbeat, HeartbeatSleep sleep) {
  for (;;) {
    try {
      auto step = [&heartbeat] { return heartbeat.send(heartbeat.now()); };
      // The send blocks until its request ends, so it is handed to run_blocking instead of being
      // called in the coroutine.
      co_await run_blocking(std::move(step));
    } catch (...) {
      // An abnormal end of the send changes nothing; the next round tries again.
    }
    auto wait = heartbeat.loop_wait(heartbeat.now());
    if (sleep) {
      co_await sleep(wait);
    } else {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(wait);
      // Stands outside the try block, so a cancelled timer throws out of the loop and ends it.
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
}

}  // namespace velmor::app

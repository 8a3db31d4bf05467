// The presence heartbeat against the service stand-in, on a clock the test steps by hand.

#include "velmor/app/shell/presence_heartbeat.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "fixtures/request_fixture.hpp"
#include "velmor/core/async/runtime.hpp"

namespace velmor::app {
namespace {

using namespace std::chrono_literals;
using Clock = PresenceHeartbeat::Clock;
using testing::StandInReply;

// Drives PresenceHeartbeat through send(), client_heartbeat() and heartbeat_loop(), and reads the
// effect in three places: the returned bool, the snapshot, and the number of POSTs the service
// counted. A send at or after the deadline posts and sets the next deadline from the reply; a send
// before it posts nothing and answers an earlier outcome. The deadline is measured on the
// fixture's clock, so tests move that clock between calls instead of sleeping. Replies have to be
// scripted or defaulted before the send that is to receive them.
constexpr std::string_view kHeartbeatPath = "/api/v1/presence/heartbeat";
constexpr std::uint32_t kNoJitter = 0;
// The largest draw stretches a failure's wait by a full quarter, so 30 s becomes 37.5 s, and it
// lengthens the loop's pause from 24 s to 36 s.
constexpr std::uint32_t kMostJitter = std::numeric_limits<std::uint32_t>::max();

// A monotonic clock that moves only when told to.
class ManualClock {
 public:
  // start_ keeps its value after construction and offset_ is atomic, so several threads may read
  // the time at once, as the burst test makes them do.
  Clock::time_point now() const { return start_ + std::chrono::nanoseconds(offset_.load()); }
  void advance(Clock::duration by) { offset_ += std::chrono::nanoseconds(by).count(); }
  void set(Clock::time_point at) { offset_ = std::chrono::nanoseconds(at - start_).count(); }

 private:
  Clock::time_point start_ = Clock::now();
  std::atomic<std::int64_t> offset_{0};
};

// The heartbeat is no member here: tests make their own, so the deadline and the failure count
// start fresh, while the service and its request counts last for the whole test.
class HeartbeatTest : public SignedInTest {
 protected:
  // The clock callback holds `this`, so a heartbeat sees each step of the fixture's clock and must
  // not outlive the fixture. The draw is copied and comes back the same on each call, which makes
  // the jitter exact.
  PresenceHeartbeat make(std::uint32_t draw = kNoJitter) {
    return PresenceHeartbeat(
        {.now = [this] { return clock.now(); }, .draw = [draw] { return draw; }});
  }
  void reply_with(StandInReply reply) { service.script("POST", kHeartbeatPath, std::move(reply)); }
  // The count runs on through a test, so cases that share the service compare it with a value
  // taken just before the send.
  std::size_t sent() const { return service.count("POST", kHeartbeatPath); }
  // How far the deadline lies ahead of the clock.
  static Clock::duration ahead(const PresenceHeartbeat& heartbeat, const ManualClock& clock) {
    auto state = heartbeat.snapshot();
    // Without a deadline the answer is the smallest duration there is, so a lower bound such as 25
    // s fails instead of passing on a made-up zero.
    return state.next_deadline ? *state.next_deadline - clock.now() : Clock::duration::min();
  }

  ManualClock clock;
};

TEST(HeartbeatReplyTest, ClassifiesRepliesAndRetryAfterMarkers) {
  using Kind = HeartbeatOutcome::Kind;
  struct Case {
    const char* name;
    Result<nlohmann::json> reply;
    Kind kind;
    std::chrono::seconds wait;
  };
  // Rows differ in one detail of the marker. 18446744073709551615 is the largest unsigned 64-bit
  // number, so it still parses and is then cut to 366 days; 99999999999999999999 does not fit and
  // counts as a plain failure with a wait of 0 s.
  const Case cases[] = {
      {"an object", nlohmann::json::object(), Kind::success, 0s},
      {"null", nlohmann::json(nullptr), Kind::success, 0s},
      {"marker of 120", err(std::string("Service unavailable [retry_after: 120]")),
       Kind::retry_after, 120s},
      {"marker after other suffixes",
       err(std::string("Busy [code: busy] [request_id: r1] [retry_after: 7]")), Kind::retry_after,
       7s},
      {"plus sign and blanks", err(std::string("x [retry_after:  +9 ]")), Kind::retry_after, 9s},
      {"first marker counts", err(std::string("[retry_after: 3] [retry_after: 90]")),
       Kind::retry_after, 3s},
      {"no closing bracket", err(std::string("Busy [retry_after: 120")), Kind::failure, 0s},
      {"a word", err(std::string("Busy [retry_after: soon]")), Kind::failure, 0s},
      {"a negative number", err(std::string("Busy [retry_after: -5]")), Kind::failure, 0s},
      {"no marker", err(std::string("Velmor could not reach the server.")), Kind::failure, 0s},
      {"beyond 64 bits", err(std::string("[retry_after: 99999999999999999999]")), Kind::failure,
       0s},
      {"a huge wait is capped", err(std::string("[retry_after: 18446744073709551615]")),
       Kind::retry_after, std::chrono::hours(24 * 366)},
  };
  for (const auto& c : cases) {
    auto outcome = classify_heartbeat_reply(c.reply);
    EXPECT_EQ(outcome.kind, c.kind) << c.name;
    EXPECT_EQ(outcome.retry_after, c.wait) << c.name;
  }
}

TEST_F(HeartbeatTest, EachOutcomeSetsTheDeadlineAndTheFailureCount) {
  struct Case {
    const char* name;
    StandInReply reply;
    std::uint32_t draw;
    bool ok;
    std::uint32_t failures;
    // Bounds on the wait, both inclusive; equal bounds demand an exact deadline.
    Clock::duration least, most;
  };
  // A server's wait is a lower bound: 120 s may grow to 145 s, while 5 s is raised to the 25 s
  // spacing. A plain failure waits 30 s, or 30 * 1.25 = 37.5 s with the most jitter, where the row
  // leaves 1 ms below for rounding.
  const std::vector<Case> cases = {
      {"an object", StandInReply::json(200, {{"ok", true}}), kNoJitter, true, 0, 25s, 25s},
      {"null still counts", StandInReply::text(200, "null", "application/json"), kNoJitter, true, 0,
       25s, 25s},
      {"retry-after 120", StandInReply::json(503, {{"error", "busy"}}).header("Retry-After", "120"),
       kNoJitter, false, 1, 120s, 145s},
      {"retry-after 5 still waits 25",
       StandInReply::json(503, {{"error", "busy"}}).header("Retry-After", "5"), kNoJitter, false, 1,
       25s, 25s},
      {"plain failure", StandInReply::json(500, {{"error", "boom"}}), kNoJitter, false, 1, 30s,
       30s},
      {"plain failure, most jitter", StandInReply::json(500, {{"error", "boom"}}), kMostJitter,
       false, 1, 37499ms, 37500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new heartbeat has no deadline to wait for, so its first send goes out at once and a
    // failing row counts exactly one failure.
    auto heartbeat = make(c.draw);
    reply_with(c.reply);
    std::size_t before = sent();
    EXPECT_EQ(heartbeat.send(clock.now()), c.ok);
    EXPECT_EQ(sent(), before + 1);
    auto state = heartbeat.snapshot();
    EXPECT_EQ(state.last_ok, c.ok);
    EXPECT_EQ(state.consecutive_failures, c.failures);
    EXPECT_GE(ahead(heartbeat, clock), c.least);
    EXPECT_LE(ahead(heartbeat, clock), c.most);
  }
  auto request = service.requests_to("POST", kHeartbeatPath).back();
  EXPECT_EQ(request.body, "{}");
  EXPECT_EQ(bearer_of(request), "Bearer " + std::string(credentials.access_token.view()));
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

TEST_F(HeartbeatTest, PlainFailuresBackOffUntilASuccessResetsThem) {
  // 30, 60, 120, 240, then 300 s, each stretched by the draw's share of a quarter.
  const std::vector<double> bases = {30, 60, 120, 240, 300, 300};
  for (auto [draw, stretch] : {std::pair{kNoJitter, 1.0}, std::pair{kMostJitter, 1.25}}) {
    SCOPED_TRACE(draw);
    auto heartbeat = make(draw);
    // Set again in each pass, because the pass before ended with a default of 200.
    service.set_default("POST", kHeartbeatPath,
                        StandInReply::json(502, {{"error", "bad gateway"}}));
    for (std::size_t i = 0; i < bases.size(); ++i) {
      EXPECT_FALSE(heartbeat.send(clock.now()));
      EXPECT_EQ(heartbeat.snapshot().consecutive_failures, i + 1);
      EXPECT_NEAR(seconds(ahead(heartbeat, clock)), bases[i] * stretch, 0.001) << i;
      // Before the deadline nothing is sent.
      clock.advance(ahead(heartbeat, clock) - 1ms);
      std::size_t before = sent();
      // The false here is the remembered failure and not a new one: the request count stays put,
      // and the next round expects the failure count to rise by just one.
      EXPECT_FALSE(heartbeat.send(clock.now()));
      EXPECT_EQ(sent(), before);
      clock.advance(1ms);
    }
    service.set_default("POST", kHeartbeatPath, StandInReply::json(200, nlohmann::json::object()));
    EXPECT_TRUE(heartbeat.send(clock.now()));
    EXPECT_EQ(heartbeat.snapshot().consecutive_failures, 0u);
    EXPECT_EQ(ahead(heartbeat, clock), Clock::duration(25s));
    clock.advance(25s);
  }
}

// The steps of 2 s and 23 s add up to 25 s, so the second focus falls exactly on the deadline, and
// that is already late enough to send.
TEST_F(HeartbeatTest, AFocusSoonAfterTheLoopSendsNothingAndAnswersTheLoopsResult) {
  auto heartbeat = make();
  service.set_default("POST", kHeartbeatPath, StandInReply::json(200, nlohmann::json::object()));
  EXPECT_TRUE(heartbeat.send(clock.now()));
  clock.advance(2s);
  EXPECT_TRUE(client_heartbeat(heartbeat, true));
  EXPECT_EQ(sent(), 1u);
  clock.advance(23s);
  EXPECT_TRUE(client_heartbeat(heartbeat, true));
  EXPECT_EQ(sent(), 2u);
}

TEST_F(HeartbeatTest, SignedOutSendsNothingAndKeepsTheLastOutcome) {
  auto heartbeat = make();
  service.set_default("POST", kHeartbeatPath, StandInReply::json(200, nlohmann::json::object()));
  ASSERT_TRUE(heartbeat.send(clock.now()));
  auto before = heartbeat.snapshot();
  ASSERT_TRUE(mark_signed_out());
  // Ten minutes is far past the 25 s deadline, so being signed out is what holds the send back.
  // The call with true then answers false, while the call with false still gives the last success.
  clock.advance(10min);
  EXPECT_FALSE(client_heartbeat(heartbeat, true));
  EXPECT_TRUE(client_heartbeat(heartbeat, false));
  EXPECT_EQ(sent(), 1u);
  auto after = heartbeat.snapshot();
  EXPECT_EQ(after.next_deadline, before.next_deadline);
  EXPECT_EQ(after.consecutive_failures, before.consecutive_failures);
}

TEST_F(HeartbeatTest, ANewSessionHasNoFailureToReportBeforeItsFirstHeartbeat) {
  auto heartbeat = make();
  service.set_default("POST", kHeartbeatPath, StandInReply::json(500, {{"error", "boom"}}));
  EXPECT_FALSE(heartbeat.send(clock.now()));
  EXPECT_FALSE(client_heartbeat(heartbeat, false)) << "the failure belongs to this session";

  // A sign-in on this device: a new session with an installation of its own.
  testing::TestSession next;
  // Replaces the stored credentials under a living heartbeat. The old failure no longer counts as
  // this session's, yet the 30 s backoff it caused stays in force.
  ASSERT_TRUE(save_stored_credentials(next.credentials(service.url())));
  EXPECT_TRUE(client_heartbeat(heartbeat, false));
  EXPECT_TRUE(client_heartbeat(heartbeat, true)) << "the backoff holds the send back";
  EXPECT_EQ(sent(), 1u);

  // Its own first heartbeat decides from then on.
  clock.advance(40s);
  EXPECT_FALSE(client_heartbeat(heartbeat, true));
  EXPECT_EQ(sent(), 2u);
  EXPECT_FALSE(client_heartbeat(heartbeat, false));
}

TEST_F(HeartbeatTest, ConcurrentCallersNeverSendTwiceWithinTheSpacing) {
  auto heartbeat = make();
  service.set_default("POST", kHeartbeatPath,
                      StandInReply::json(200, nlohmann::json::object()).held());
  std::atomic<int> true_answers{0};
  std::atomic<int> answered{0};
  // Starts 16 senders and hands back the threads still running. They refer to the heartbeat and
  // both counters, so they must be joined before those go out of scope.
  auto burst = [&] {
    std::vector<std::thread> callers;
    for (int i = 0; i < 16; ++i) {
      callers.emplace_back([&] {
        if (heartbeat.send(clock.now())) ++true_answers;
        ++answered;
      });
    }
    return callers;
  };
  auto join = [](std::vector<std::thread>& callers) {
    for (auto& t : callers) t.join();
  };
  {
    // While the first request is held, every other caller answers the previous outcome.
    auto callers = burst();
    ASSERT_TRUE(service.wait_for("POST", kHeartbeatPath, 1));
    // The fifteen others answer without waiting for the held one.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (answered.load() < 15 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);  // a poll of the count
    }
    EXPECT_EQ(answered.load(), 15);
    service.release_held();
    join(callers);
    EXPECT_EQ(sent(), 1u);
    // A lower bound, since the caller whose request succeeded answers true, while the others
    // answer what was known before it finished.
    EXPECT_GE(true_answers.load(), 1);
  }
  // The steps add up to 5, 15 and 24 s after the send, as the clock stood still while the first
  // request was held. One more second reaches 25 s, and then one of the 16 callers sends.
  for (auto step : {5s, 10s, 9s}) {
    clock.advance(step);
    auto callers = burst();
    join(callers);
    EXPECT_EQ(sent(), 1u) << "24 s or less after the send";
  }
  clock.advance(1s);
  auto callers = burst();
  join(callers);
  EXPECT_EQ(sent(), 2u);
}

// Stops the loop after the waits a test wants to see.
struct LoopStopped {};

TEST_F(HeartbeatTest, TheLoopWaitsTheLongerOfItsPauseAndTheDeadline) {
  for (auto [draw, pause] :
       {std::pair{kNoJitter, Clock::duration(24s)}, std::pair{kMostJitter, Clock::duration(36s)}}) {
    SCOPED_TRACE(draw);
    auto heartbeat = make(draw);
    // Scripted replies are used up in order, one per send: success, retry-after, plain failure,
    // success.
    reply_with(StandInReply::json(200, nlohmann::json::object()));
    reply_with(StandInReply::json(503, {{"error", "busy"}}).header("Retry-After", "120"));
    reply_with(StandInReply::json(500, {{"error", "boom"}}));
    reply_with(StandInReply::json(200, nlohmann::json::object()));
    std::size_t before = sent();
    std::vector<Clock::duration> waits;
    // Stands in for the real sleep: it notes the wait and moves the clock by it, so the deadline
    // has come when the loop sends again. Throwing at the fourth wait is the way out, as the
    // exception travels through the loop and block_on to the test.
    HeartbeatSleep sleep = [&](Clock::duration wait) -> asio::awaitable<void> {
      waits.push_back(wait);
      clock.advance(wait);
      if (waits.size() == 4) throw LoopStopped{};
      co_return;
    };
    Runtime runtime;
    EXPECT_THROW(runtime.block_on(heartbeat_loop(heartbeat, sleep)), LoopStopped);
    ASSERT_EQ(waits.size(), 4u);
    // The loop sends first and waits afterwards, so four waits mean four sends.
    EXPECT_EQ(sent(), before + 4);
    // After a success the deadline lies 25 s ahead, so a pause of 24 s becomes 25.
    EXPECT_NEAR(seconds(waits[0]), std::max(seconds(pause), 25.0), 0.001);
    EXPECT_GE(waits[1], std::max<Clock::duration>(pause, 120s));
    EXPECT_LE(waits[1], std::max<Clock::duration>(pause, 145s));
    // The second failure in a row (the retry-after counted as the first) waits 60 s, or 75 s with
    // the most jitter: the deadline wins over the pause.
    EXPECT_NEAR(seconds(waits[2]), draw == kNoJitter ? 60.0 : 75.0, 0.001);
    // The success cleared the failure count, so the wait falls back to 25 s, or to the 36 s pause
    // with the most jitter.
    EXPECT_NEAR(seconds(waits[3]), std::max(seconds(pause), 25.0), 0.001);
  }
}

}  // namespace
}  // namespace velmor::app

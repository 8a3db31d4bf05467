// The busy gate's deadlines and the retry waits, checked through returned values.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "velmor/core/session/cooldown_registry.hpp"
#include "velmor/core/session/retry_backoff.hpp"

namespace velmor {
namespace {

using namespace std::chrono_literals;
using Clock = CooldownRegistry::Clock;

// Checks the cooldown deadlines kept per path and the waits between retries. The registry is
// handed the current time, so the tests move along by adding to a start time and never sleep.
// Setting a cooldown returns the time left afterwards, whether or not the deadline moved. Random
// waits are checked by bounds over repeated draws, and by exact values where the draw can be
// passed in.
TEST(CooldownRegistry, ADeadlineOnlyMovesLater) {
  CooldownRegistry reg;
  const auto t0 = Clock::now();
  EXPECT_EQ(reg.set_cooldown("/api/v1/me", 10s, t0), 10s);
  // Five seconds later a shorter delay leaves the deadline; about 5 s remain.
  EXPECT_EQ(reg.set_cooldown("/api/v1/me", 2s, t0 + 5s), 5s);
  // A longer one moves it.
  EXPECT_EQ(reg.set_cooldown("/api/v1/me", 20s, t0 + 5s), 20s);
  // The last call moved the deadline to t0 + 25 s, which leaves 19 s at t0 + 6 s.
  EXPECT_EQ(reg.cooldown_remaining("/api/v1/me", t0 + 6s), 19s);
  EXPECT_EQ(reg.entry_count(), 1u);
}

TEST(CooldownRegistry, ExpiredEntriesGoOnTheNextLookupAndAreReplacedBySetting) {
  CooldownRegistry reg;
  const auto t0 = Clock::now();
  reg.set_cooldown("/a", 1s, t0);
  reg.set_cooldown("/b", 5s, t0);
  // Still listed after expiry, until a lookup; setting it again starts afresh.
  EXPECT_EQ(reg.set_cooldown("/a", 3s, t0 + 2s), 3s);
  EXPECT_EQ(reg.cooldown_remaining("/a", t0 + 4s), 1s);
  // Exactly at the deadline counts as expired, and the entry is removed.
  EXPECT_EQ(reg.cooldown_remaining("/a", t0 + 5s), std::nullopt);
  // "/b" also ran out at t0 + 5 s and was never looked up, so a count of zero shows that a lookup
  // removes all expired entries, not just the one asked for.
  EXPECT_EQ(reg.entry_count(), 0u);
}

TEST(CooldownRegistry, KeysAreExactAndClearingTouchesOnlyTheRefreshPath) {
  CooldownRegistry reg;
  const auto now = Clock::now();
  // The capital M makes this another key: paths are compared with their case.
  reg.set_cooldown("/api/v1/Me", 30s, now);
  EXPECT_EQ(reg.cooldown_remaining("/api/v1/me", now), std::nullopt);
  EXPECT_EQ(reg.cooldown_remaining("/never", now), std::nullopt);
  reg.set_cooldown(endpoints::kTokenRefresh, 30s, now);
  reg.clear_refresh_cooldown();
  EXPECT_EQ(reg.cooldown_remaining(endpoints::kTokenRefresh, now), std::nullopt);
  EXPECT_EQ(reg.cooldown_remaining("/api/v1/Me", now), 30s);
}

TEST(JitteredDelay, StaysWithinTheFractionOfTheBase) {
  // A zero or negative fraction adds nothing, so the delay never falls below its base.
  EXPECT_EQ(jittered_delay(30s, 0.0), 30s);
  EXPECT_EQ(jittered_delay(30s, -1.0), 30s);
  for (int i = 0; i < 200; ++i) {
    auto d = jittered_delay(30s, 1.7);  // limited to 1
    EXPECT_GE(d, 30s);
    EXPECT_LT(d, 60s);
  }
  // The draw's extremes.
  EXPECT_EQ(jittered_delay_with_draw(30s, 0.2, 0), 30s);
  // The draw counts as a part of 2^32, so even the largest stays just under one: 30 s plus almost
  // all of 6 s, never 36 s.
  auto top = jittered_delay_with_draw(30s, 0.2, 0xFFFFFFFFu);
  EXPECT_LT(top, 36s);
  EXPECT_GT(top, 35999ms);
  // Half the range gives half the fraction: 10 s + 0.5 * 0.5 * 10 s = 12.5 s.
  EXPECT_EQ(jittered_delay_with_draw(10s, 0.5, 0x80000000u), 12500ms);
}

TEST(RetryAfter, HeaderValuesTable) {
  struct Case {
    std::optional<std::string> header;
    std::uint64_t seconds;
  };
  // Readable values are held between 1 and 900, and unreadable ones give 30. So "0" becomes 1,
  // while "-5" counts as unreadable and is not raised to 1. The last two rows straddle the 64-bit
  // limit: the largest value is read and cut to 900, one more overflows and gives 30.
  const Case cases[] = {
      {"120", 120},
      {"+120", 120},
      {" 120 ", 120},
      {"0", 1},
      {"-5", 30},
      {"1e3", 30},
      {"12.5", 30},
      {"+", 30},
      {"-", 30},
      {"", 30},
      {"   ", 30},
      {"999999", 900},
      {std::nullopt, 30},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 30},
      {"1234567890123456789012345", 30},
      {"18446744073709551615", 900},
      {"18446744073709551616", 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("<missing>"));
    std::optional<std::string_view> h;
    if (c.header) h = *c.header;
    EXPECT_EQ(retry_after_seconds(h), c.seconds);
  }
  // The renewal reads "unreadable" as absent rather than 30.
  EXPECT_EQ(parse_retry_after(std::string_view("abc")), std::nullopt);
  // The parser passes a zero on as it is; raising it to 1 happens in retry_after_seconds.
  EXPECT_EQ(parse_retry_after(std::string_view("0")), 0u);
}

TEST(RetryWaits, RetryAfterWaitAndFailureBackoffBounds) {
  for (int i = 0; i < 50; ++i) {
    // Up to a fifth is added and nothing taken off, so the wait is never shorter than the server
    // asked: 900 s gives at most 1080 s.
    auto w = retry_after_wait(900);
    EXPECT_GE(w, 900s);
    EXPECT_LE(w, 1080s);
    auto one = retry_after_wait(1);
    EXPECT_GE(one, 1s);
    EXPECT_LE(one, 1200ms);
  }
  struct Step {
    std::uint32_t failures_before;
    std::chrono::seconds low;
    std::chrono::milliseconds high;
  };
  // The base doubles from 5 s and stops at 300 s: five earlier failures give 5 * 32 = 160 s, six
  // would give 320 s. Up to a quarter is added after that limit, hence 375 s at the top. The huge
  // count checks that the doubling does not overflow.
  const Step steps[] = {{0, 5s, 6250ms},     {1, 10s, 12500ms},    {5, 160s, 200000ms},
                        {6, 300s, 375000ms}, {40, 300s, 375000ms}, {4000000000u, 300s, 375000ms}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.failures_before);
    for (int i = 0; i < 20; ++i) {
      auto w = failure_backoff_wait(s.failures_before);
      EXPECT_GE(w, s.low);
      EXPECT_LE(w, s.high);
    }
  }
}

TEST(RetryWaits, SuffixUsesWholeSecondsAtLeastOne) {
  // Part seconds are cut off, not rounded, and anything below one second is shown as 1.
  EXPECT_EQ(retry_after_suffix(42700ms), "[retry_after: 42]");
  EXPECT_EQ(retry_after_suffix(300ms), "[retry_after: 1]");
  EXPECT_EQ(retry_after_suffix(0ms), "[retry_after: 1]");
}

}  // namespace
}  // namespace velmor

/*
 * Works out how long to wait before trying again, either from a Retry-After header or from the
 * number of earlier failures. Header text is parsed and clamped to whole seconds, then both paths
 * add random jitter on top of their base and cap the result. Jitter only lengthens a wait, so the
 * base is its lower bound.
 */
#include "velmor/core/session/retry_backoff.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "velmor/base/random.hpp"
#include "velmor/base/unicode_whitespace.hpp"

namespace velmor {
namespace {

// Equals the longest clamped header wait plus full jitter: 900 s * 1.2 = 1080 s.
constexpr BackoffDuration kRetryAfterCap = std::chrono::seconds(1080);
// Equals the longest failure base plus full jitter: 300 s * 1.25 = 375 s.
constexpr BackoffDuration kFailureCap = std::chrono::seconds(375);

}  // namespace

BackoffDuration jittered_delay_with_draw(BackoffDuration base, double fraction,
                                         std::uint32_t draw) {
  const double f = std::clamp(fraction, 0.0, 1.0);
  // Dividing by 2^32 puts `u` in [0, 1). With a base of 10 s, fraction 0.2 and draw 2147483648,
  // `u` is 0.5 and the extra is 1 s.
  const double u = static_cast<double>(draw) / 4294967296.0;
  const double base_seconds = static_cast<double>(base.count()) / 1e9;
  const double extra_seconds = base_seconds * (u * f);
  const auto extra =
      BackoffDuration(static_cast<BackoffDuration::rep>(std::llround(extra_seconds * 1e9)));
  return base + extra;
}

BackoffDuration jittered_delay(BackoffDuration base, double fraction) {
  auto bytes = random_array<16>();
  const std::uint32_t draw = (std::uint32_t{bytes[12]} << 24) | (std::uint32_t{bytes[13]} << 16) |
                             (std::uint32_t{bytes[14]} << 8) | std::uint32_t{bytes[15]};
  return jittered_delay_with_draw(base, fraction, draw);
}

std::optional<std::uint64_t> parse_retry_after(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  std::string_view v = trim_unicode_whitespace(*header);
  // One leading plus is accepted, so "+5" gives 5, while "+" alone and "++5" give none.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because an unsigned overflow would wrap silently to a small
    // number.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::uint64_t clamp_retry_after(std::uint64_t seconds) {
  return std::clamp<std::uint64_t>(seconds, 1, 900);
}

std::uint64_t retry_after_seconds(std::optional<std::string_view> header) {
  // A missing or unreadable header, a date included, counts as 30 s; "0" becomes 1 and "5000"
  // becomes 900.
  return clamp_retry_after(parse_retry_after(header).value_or(30));
}

BackoffDuration retry_after_wait(std::uint64_t seconds) {
  return std::min(jittered_delay(std::chrono::seconds(seconds), 0.2), kRetryAfterCap);
}

BackoffDuration failure_backoff_wait(std::uint32_t failures_before) {
  // Doubles from 5 s: 0 to 5 failures give 5, 10, 20, 40, 80 and 160 s, then it stays at 300 s.
  // The test also keeps the shift small.
  const BackoffDuration base = failures_before < 6
                                   ? BackoffDuration(std::chrono::seconds(5LL << failures_before))
                                   : BackoffDuration(std::chrono::seconds(300));
  return std::min(jittered_delay(base, 0.25), kFailureCap);
}

std::uint64_t whole_seconds_at_least_one(BackoffDuration wait) {
  // The cast drops the fraction: 2.9 s gives 2, and 0.4 s gives 1 through the minimum.
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  return s < 1 ? 1 : static_cast<std::uint64_t>(s);
}

std::string retry_after_suffix(BackoffDuration wait) {
  return "[retry_after: " + std::to_string(whole_seconds_at_least_one(wait)) + "]";
}

}  // namespace velmor

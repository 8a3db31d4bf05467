#pragma once
// How long to wait before asking the service again: the retry-after value of a reply, the wait
// built from it, and the growing wait after failures that named none. Each wait is lengthened
// by a random share (jitter) so that many clients do not retry in step. The waits are returned,
// never slept here.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor {

using BackoffDuration = std::chrono::nanoseconds;

// `base` lengthened by a random share of at most `fraction` (limited to 0..1) of itself.
BackoffDuration jittered_delay(BackoffDuration base, double fraction);
// The same with the random draw given: the share is `fraction * draw / 2^32`.
BackoffDuration jittered_delay_with_draw(BackoffDuration base, double fraction, std::uint32_t draw);

// The number of a Retry-After header: white space trimmed, decimal digits with one optional
// leading '+', at most 2^64 - 1. None when the header is missing or empty or not such a number
// (a date, a fraction, a sign '-').
std::optional<std::uint64_t> parse_retry_after(std::optional<std::string_view> header);
// 0 becomes 1, more than 900 becomes 900.
std::uint64_t clamp_retry_after(std::uint64_t seconds);
// The retry-after value of a reply: parse_retry_after, 30 when none, then clamped (1..900).
std::uint64_t retry_after_seconds(std::optional<std::string_view> header);

// The wait for a retry-after value: jittered by up to a fifth, at most 1080 seconds.
BackoffDuration retry_after_wait(std::uint64_t seconds);
// The wait after a failure when `failures_before` failures preceded it: 5 s x 2^n for n below
// 6, else 300 s, jittered by up to a quarter, at most 375 seconds.
BackoffDuration failure_backoff_wait(std::uint32_t failures_before);

// Whole seconds of a wait for the "[retry_after: N]" suffix: fractions dropped, at least 1.
std::uint64_t whole_seconds_at_least_one(BackoffDuration wait);
// "[retry_after: N]" with N as above.
std::string retry_after_suffix(BackoffDuration wait);

}  // namespace velmor

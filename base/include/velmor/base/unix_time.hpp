#pragma once
// The Unix time now, in whole seconds, as tokens, proofs, envelopes and routing records count it.

#include <cstdint>
#include <optional>

namespace velmor {

// Seconds since 1970-01-01 00:00 UTC by the system clock; none while the clock reads an earlier
// time. Each caller decides what such a clock means for it.
std::optional<std::uint64_t> unix_time_now();

}  // namespace velmor

/*
 * Reads the system clock as whole seconds since its epoch, fractions dropped, and gives no value
 * for negative counts.
 */
#include "velmor/base/unix_time.hpp"

#include <chrono>

namespace velmor {

std::optional<std::uint64_t> unix_time_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  if (seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds);
}

}  // namespace velmor

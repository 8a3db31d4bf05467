#pragma once
// The busy gate: per API path, the monotonic instant before which no request to that path is
// sent again. A new deadline never shortens a pending one. One registry is process-wide (the
// page commands' requests); the bridge's session keeps one of its own for its renewals.
//
// Keys are compared byte for byte, with no normalisation. Every operation takes the lock once
// for a short list operation and never blocks while holding it.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/core/service/service_endpoints.hpp"

namespace velmor {

class CooldownRegistry {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = std::chrono::nanoseconds;

  // Moves the key's deadline to `now + delay` unless it is already later, and returns the
  // wait that remains after the call (measured from `now`).
  Duration set_cooldown(std::string_view key, Duration delay, Clock::time_point now);

  // Drops every expired entry (a deadline equal to the instant counts as expired), then
  // returns the key's remaining wait, or none when nothing is pending for it.
  std::optional<Duration> cooldown_remaining(std::string_view key);
  std::optional<Duration> cooldown_remaining(std::string_view key, Clock::time_point now);

  // Removes the entry of the renewal path (endpoints::kTokenRefresh) only, after a successful
  // renewal.
  void clear_refresh_cooldown();

  // Number of entries, expired ones included (for tests of the expiry rule).
  std::size_t entry_count() const;

 private:
  struct Entry {
    std::string key;
    Clock::time_point deadline;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// The registry of the page commands' requests: created on first use, never destroyed.
CooldownRegistry& process_cooldown_registry();

}  // namespace velmor

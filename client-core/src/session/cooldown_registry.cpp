/*
 * Keeps a list of keys with deadlines behind one mutex, so that callers can ask how long a key
 * still has to wait. Setting a cooldown adds an entry or extends the one there, and a query drops
 * expired entries before it searches. The process-wide accessor hands every caller the same
 * registry.
 */
#include "velmor/core/session/cooldown_registry.hpp"

#include <algorithm>

namespace velmor {

CooldownRegistry::Duration CooldownRegistry::set_cooldown(std::string_view key, Duration delay,
                                                          Clock::time_point now) {
  const Clock::time_point deadline = now + delay;
  std::lock_guard lock(mutex_);
  for (auto& e : entries_) {
    if (e.key != key) continue;
    // A deadline only moves later: with 30 s left, a new delay of 10 s changes nothing and 30 s is
    // returned.
    if (deadline > e.deadline) e.deadline = deadline;
    return e.deadline > now ? Duration(e.deadline - now) : Duration::zero();
  }
  entries_.push_back(Entry{std::string(key), deadline});
  return delay;
}

std::optional<CooldownRegistry::Duration> CooldownRegistry::cooldown_remaining(
    std::string_view key) {
  return cooldown_remaining(key, Clock::now());
}

std::optional<CooldownRegistry::Duration> CooldownRegistry::cooldown_remaining(
    std::string_view key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Entries that end exactly at `now` go too, so a returned duration is always above zero.
  std::erase_if(entries_, [&](const Entry& e) { return e.deadline <= now; });
  for (const auto& e : entries_) {
    if (e.key == key) return Duration(e.deadline - now);
  }
  return std::nullopt;
}

void CooldownRegistry::clear_refresh_cooldown() {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [](const Entry& e) { return e.key == endpoints::kTokenRefresh; });
}

std::size_t CooldownRegistry::entry_count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

CooldownRegistry& process_cooldown_registry() {
  static auto* registry = new CooldownRegistry();  // never destroyed: used until exit
  return *registry;
}

}  // namespace velmor

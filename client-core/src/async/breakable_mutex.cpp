/*
 * A held lock destroyed by an exception's unwinding marks its mutex broken, and lock() then
 * returns none.
 */
#include "velmor/core/async/breakable_mutex.hpp"

#include <exception>

namespace velmor {

BreakableLock::BreakableLock(std::atomic<bool>& broken, std::unique_lock<std::mutex> lock)
    : broken_(&broken), lock_(std::move(lock)), uncaught_at_entry_(std::uncaught_exceptions()) {}

BreakableLock::~BreakableLock() {
  // Exceptions already in flight at locking don't count; the mark is stored before `lock_`
  // unlocks.
  if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_at_entry_) broken_->store(true);
}

std::optional<BreakableLock> BreakableMutex::lock() {
  std::unique_lock held(mutex_);
  if (broken_.load()) return std::nullopt;
  return BreakableLock(broken_, std::move(held));
}

}  // namespace velmor

#pragma once
// A blocking mutex that breaks for good when a holder is unwound by an exception: whatever it
// guarded may then be half-changed, so from that moment on nobody may take it again. The
// routing state and the updater's journal and state slots are guarded this way.
//
// "Unwound by an exception" is told by `std::uncaught_exceptions()` rising between taking the
// lock and dropping it; a holder that returns normally, with an error value or not, leaves the
// mutex whole.

#include <atomic>
#include <mutex>
#include <optional>

namespace velmor {

class BreakableMutex;

// A hold of a BreakableMutex; releases it when dropped.
class [[nodiscard]] BreakableLock {
 public:
  BreakableLock(BreakableLock&&) noexcept = default;
  BreakableLock& operator=(BreakableLock&&) = delete;
  ~BreakableLock();

 private:
  friend class BreakableMutex;
  BreakableLock(std::atomic<bool>& broken, std::unique_lock<std::mutex> lock);

  std::atomic<bool>* broken_;
  std::unique_lock<std::mutex> lock_;
  int uncaught_at_entry_;
};

class BreakableMutex {
 public:
  BreakableMutex() = default;
  BreakableMutex(const BreakableMutex&) = delete;
  BreakableMutex& operator=(const BreakableMutex&) = delete;

  // Blocks until the mutex is free (not re-entrant). None once it is broken.
  std::optional<BreakableLock> lock();
  bool broken() const { return broken_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
};

}  // namespace velmor

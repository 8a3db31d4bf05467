// A breakable mutex stays whole when holders return, with or without an error value, and breaks
// for good when a holder is unwound by an exception.
#include "velmor/core/async/breakable_mutex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace velmor {
namespace {

TEST(BreakableMutex, NormalReleasesKeepItUsableAndExclude) {
  BreakableMutex mutex;
  {
    auto held = mutex.lock();
    ASSERT_TRUE(held.has_value());
  }
  std::optional<BreakableLock> moved;
  {
    auto held = mutex.lock();
    moved.emplace(std::move(*held));  // the hold travels with the move
  }
  std::atomic<bool> second_got_it{false};
  std::thread other([&] {
    auto held = mutex.lock();
    second_got_it = held.has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(second_got_it.load());
  moved.reset();
  other.join();
  EXPECT_TRUE(second_got_it.load());
  EXPECT_FALSE(mutex.broken());
}

TEST(BreakableMutex, AHolderUnwoundByAnExceptionBreaksItForGood) {
  BreakableMutex mutex;
  // An exception already in flight when the lock is taken (a destructor's cleanup) does not count.
  try {
    struct TakesLockWhileUnwinding {
      BreakableMutex& m;
      ~TakesLockWhileUnwinding() { auto held = m.lock(); }
    } cleanup{mutex};
    throw std::runtime_error("first");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(mutex.broken());

  try {
    auto held = mutex.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(mutex.broken());
  EXPECT_FALSE(mutex.lock().has_value());
  EXPECT_FALSE(mutex.lock().has_value());
}

}  // namespace
}  // namespace velmor

// The reader/writer lock: readers share it, and a writer that has it is alone, even when it comes
// in while readers keep taking and leaving it (the case the MinGW runtime's own lock gets wrong).
#include "velmor/platform/shared_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace velmor::platform {
namespace {

TEST(SharedMutex, ReadersShareItAndAWriterWaitsForThemAll) {
  SharedMutex mutex;
  std::shared_lock first(mutex);
  std::shared_lock second(mutex, std::try_to_lock);
  EXPECT_TRUE(second.owns_lock());
  EXPECT_FALSE(mutex.try_lock());
  first.unlock();
  EXPECT_FALSE(mutex.try_lock());
  second.unlock();
  std::unique_lock writer(mutex, std::try_to_lock);
  ASSERT_TRUE(writer.owns_lock());
  EXPECT_FALSE(mutex.try_lock_shared());
}

TEST(SharedMutex, AWriterNeverMeetsAReader) {
  // Each round a fresh lock, readers taking and leaving it all the time, and one writer that
  // looks, while it holds the lock, for a reader inside.
  int rounds_with_a_reader_inside = 0;
  for (int round = 0; round < 200; ++round) {
    SharedMutex mutex;
    std::atomic<int> inside{0};
    std::atomic<int> running{0};
    std::atomic<bool> stop{false};
    // While the writer waits for the lock, the readers let it in: a lock that lets new readers
    // in ahead of a waiting writer (glibc's) would otherwise keep it out until, by chance, all
    // four were out at once, which on two busy cores took tens of seconds of four spinning
    // threads. Once it holds the lock they press on it again.
    std::atomic<bool> writer_waiting{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
      readers.emplace_back([&] {
        ++running;
        while (!stop.load()) {
          if (writer_waiting.load()) {
            std::this_thread::yield();
            continue;
          }
          std::shared_lock lock(mutex);
          ++inside;
          for (int spin = 0; spin < 100; ++spin)
            std::atomic_signal_fence(std::memory_order_seq_cst);
          --inside;
        }
      });
    }
    while (running.load() < 4) std::this_thread::yield();
    writer_waiting = true;
    {
      std::unique_lock lock(mutex);
      writer_waiting = false;
      for (int look = 0; look < 1000; ++look) {
        if (inside.load() != 0) {
          ++rounds_with_a_reader_inside;
          break;
        }
      }
    }
    stop = true;
    for (auto& reader : readers) reader.join();
  }
  EXPECT_EQ(rounds_with_a_reader_inside, 0);
}

}  // namespace
}  // namespace velmor::platform

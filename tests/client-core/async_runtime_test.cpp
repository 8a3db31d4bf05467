// The run time, run_blocking and the asynchronous locks, on real threads.

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "velmor/core/async/async_mutex.hpp"
#include "velmor/core/async/async_rw_lock.hpp"
#include "velmor/core/async/runtime.hpp"

namespace velmor {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Polls `pred` on the run time until it holds (or a generous limit passes).
asio::awaitable<bool> eventually(std::function<bool()> pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) co_return true;
    co_await sleep_for(5ms);
  }
  co_return pred();
}

// Waits on the test's thread until `pred` holds (or a generous limit passes).
bool wait_until(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);  // a poll of the state, not a guess of its timing
  }
  return true;
}

// Coroutines started with spawn outlive the statement that starts them, so they take what
// they use as parameters (a lambda's captures would die with the lambda).
asio::awaitable<void> record_in_order(AsyncMutex& mutex, std::mutex& order_lock,
                                      std::vector<int>& order, std::atomic<int>& done, int i) {
  auto g = co_await mutex.lock();
  {
    std::lock_guard l(order_lock);
    order.push_back(i);
  }
  co_await sleep_for(1ms);
  ++done;
}

asio::awaitable<void> take_and_flag(AsyncMutex& mutex, std::atomic<bool>& flag) {
  auto g = co_await mutex.lock();
  flag = true;
}

asio::awaitable<void> write_and_flag(AsyncRwLock& lock, std::atomic<bool>& flag) {
  auto g = co_await lock.lock();
  flag = true;
}

asio::awaitable<void> read_and_flag(AsyncRwLock& lock, std::atomic<bool>& flag) {
  auto g = co_await lock.lock_shared();
  flag = true;
}

TEST(RunBlocking, ReturnsTheValueAndResumesOnTheCallersExecutor) {
  Runtime rt({.worker_threads = 1});
  auto result = rt.block_on([]() -> asio::awaitable<std::pair<bool, bool>> {
    auto ex = co_await asio::this_coro::executor;
    const auto caller = std::this_thread::get_id();
    std::thread::id blocking_thread;
    int v = co_await run_blocking([&] {
      blocking_thread = std::this_thread::get_id();
      return 42;
    });
    EXPECT_EQ(v, 42);
    co_return std::pair{blocking_thread != caller, std::this_thread::get_id() == caller};
  }());
  EXPECT_TRUE(result.first) << "the step ran on the worker thread";
  EXPECT_TRUE(result.second) << "the caller resumed elsewhere";
}

TEST(RunBlocking, RethrowsTheStepsException) {
  Runtime rt({.worker_threads = 1});
  EXPECT_THROW(rt.block_on([]() -> asio::awaitable<void> {
    co_await run_blocking([]() -> int { throw std::runtime_error("step failed"); });
  }()),
               std::runtime_error);
}

TEST(RunBlocking, ManyLongWaitersDoNotStarveThePool) {
  // Eighty steps that each wait until all eighty run at once: a fixed small pool would
  // deadlock here, as lock-file waiters holding their threads would.
  Runtime rt({.worker_threads = 2});
  constexpr int kSteps = 80;
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
  auto step = [&] {
    std::unique_lock lock(m);
    ++running;
    cv.notify_all();
    return cv.wait_for(lock, 20s, [&] { return running >= kSteps; });
  };
  std::atomic<int> released{0};
  for (int i = 0; i < kSteps; ++i) {
    rt.spawn([](auto step, std::atomic<int>& released) -> asio::awaitable<void> {
      if (co_await run_blocking(step)) ++released;
    }(step, released));  // a captureless lambda: its parameters live in the coroutine
  }
  EXPECT_TRUE(rt.block_on(eventually([&] { return released.load() == kSteps; })));
}

TEST(RunBlocking, AStepSubmittedWhileTheIdleThreadWakesGetsAThreadOfItsOwn) {
  // One idle thread, then two steps submitted back to back from the one worker: the first
  // waits until the second has run, so the second must not queue behind it.
  Runtime rt({.worker_threads = 1});
  rt.block_on(run_blocking([] {}));
  std::mutex m;
  std::condition_variable cv;
  bool second_ran = false;
  auto first = [&] {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 10s, [&] { return second_ran; });
  };
  auto second = [&] {
    std::lock_guard lock(m);
    second_ran = true;
    cv.notify_all();
    return true;
  };
  std::atomic<int> done{0};
  std::atomic<bool> first_saw_second{false};
  asio::post(rt.io_context(), [&] {
    rt.spawn(
        [](auto step, std::atomic<bool>& saw, std::atomic<int>& done) -> asio::awaitable<void> {
          saw = co_await run_blocking(step);
          ++done;
        }(first, first_saw_second, done));
    rt.spawn([](auto step, std::atomic<int>& done) -> asio::awaitable<void> {
      co_await run_blocking(step);
      ++done;
    }(second, done));
  });
  EXPECT_TRUE(rt.block_on(eventually([&] { return done.load() == 2; })));
  EXPECT_TRUE(first_saw_second) << "the second step waited for the first one's thread";
}

TEST(RunBlocking, CancelledCallerResumesAtOnceAndTheStepIsAskedToStop) {
  Runtime rt;
  std::atomic<bool> step_saw_stop{false};
  auto started = std::chrono::steady_clock::now();
  auto index = rt.block_on([&]() -> asio::awaitable<std::size_t> {
    auto r = co_await (run_blocking([&](std::stop_token stop) {
                         while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
                         step_saw_stop = true;
                       }) ||
                       sleep_for(50ms));
    co_return r.index();
  }());
  EXPECT_EQ(index, 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(rt.block_on(eventually([&] { return step_saw_stop.load(); })));
}

// Counts the times two marked stretches of code ran at once.
class OverlapWatch {
 public:
  void enter() {
    if (inside_.fetch_add(1) != 0) overlaps_.fetch_add(1);
  }
  void leave() { inside_.fetch_sub(1); }
  int overlaps() const { return overlaps_.load(); }

 private:
  std::atomic<int> inside_{0};
  std::atomic<int> overlaps_{0};
};

struct CancelRace {
  int completed = 0;
  int cancelled = 0;
};

// One task, many rounds. Each round's blocking step posts a cancellation to the task's own
// executor as it returns, so the cancellation lands while the step completes by itself. The
// canceller keeps running until the task resumes (or a bound): a task that resumes beside it
// is counted as an overlap.
asio::awaitable<CancelRace> cancel_at_completion(int rounds, OverlapWatch& watch) {
  const auto executor = co_await asio::this_coro::executor;
  const auto cut = std::make_shared<asio::cancellation_signal>();
  CancelRace race;
  for (int i = 0; i < rounds; ++i) {
    const auto resumed = std::make_shared<std::atomic<bool>>(false);
    const auto emitted = std::make_shared<std::atomic<bool>>(false);
    auto step = [executor, cut, resumed, emitted, &watch] {
      asio::post(executor, [cut, resumed, emitted, &watch] {
        watch.enter();
        cut->emit(asio::cancellation_type::terminal);
        for (int spin = 0; spin < 5000 && !resumed->load(); ++spin) {
        }
        watch.leave();
        emitted->store(true);
      });
      return true;
    };
    bool completed = false;
    try {
      completed =
          co_await asio::co_spawn(executor, run_blocking(std::move(step)),
                                  asio::bind_cancellation_slot(cut->slot(), asio::use_awaitable));
    } catch (const asio::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    watch.enter();
    resumed->store(true);
    ++(completed ? race.completed : race.cancelled);
    watch.leave();
    // The round ends once its canceller has run, so that the next one starts clean.
    while (!emitted->load()) co_await asio::post(executor, asio::use_awaitable);
  }
  co_return race;
}

TEST(RunBlocking, ACancellationLandingAsTheStepCompletesNeverRunsBesideTheTask) {
  Runtime rt({.worker_threads = 4});
  OverlapWatch watch;
  constexpr int kRounds = 2000;
  const CancelRace race = rt.block_on(cancel_at_completion(kRounds, watch));
  EXPECT_EQ(race.completed + race.cancelled, kRounds);
  EXPECT_EQ(watch.overlaps(), 0) << "a cancellation ran while the task it cancels was running";
}

TEST(AsyncMutex, GrantsWaitersInRequestOrder) {
  Runtime rt({.worker_threads = 4});
  AsyncMutex mutex;
  std::mutex order_lock;
  std::vector<int> order;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder.owns_lock());
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) {
    rt.spawn(record_in_order(mutex, order_lock, order, done, i));
    // Each waiter queues before the next one is started.
    ASSERT_TRUE(wait_until([&] { return mutex.waiting() == static_cast<std::size_t>(i) + 1; }));
  }
  holder.unlock();
  ASSERT_TRUE(rt.block_on(eventually([&] { return done.load() == 8; })));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(mutex.try_lock().owns_lock());
}

TEST(AsyncMutex, WaiterDroppedFromTheQueueNeverOwnsTheMutex) {
  Runtime rt;
  AsyncMutex mutex;
  auto holder = mutex.try_lock();
  std::atomic<bool> dropped_owned{false};
  std::atomic<bool> next_owned{false};
  rt.block_on([&]() -> asio::awaitable<void> {
    // The loser of || is cancelled while it waits in the queue.
    auto r = co_await (take_and_flag(mutex, dropped_owned) || sleep_for(30ms));
    EXPECT_EQ(r.index(), 1u);
  }());
  rt.spawn(take_and_flag(mutex, next_owned));
  ASSERT_TRUE(wait_until([&] { return mutex.waiting() == 1; }));  // only the next one waits
  holder.unlock();
  EXPECT_TRUE(rt.block_on(eventually([&] { return next_owned.load(); })));
  EXPECT_FALSE(dropped_owned.load());
  // Nobody kept it: the cancelled waiter's place was given up, the next one released it.
  EXPECT_TRUE(rt.block_on(eventually([&] { return mutex.try_lock().owns_lock(); })));
}

TEST(AsyncMutex, TerminalCancellationOfASpawnedWaiter) {
  Runtime rt;
  AsyncMutex mutex;
  auto holder = mutex.try_lock();
  asio::cancellation_signal signal;
  std::promise<std::exception_ptr> ended;
  std::atomic<bool> owned{false};
  asio::co_spawn(rt.executor(), take_and_flag(mutex, owned),
                 asio::bind_cancellation_slot(signal.slot(),
                                              [&](std::exception_ptr e) { ended.set_value(e); }));
  ASSERT_TRUE(wait_until([&] { return mutex.waiting() == 1; }));
  asio::post(rt.executor(), [&] { signal.emit(asio::cancellation_type::terminal); });
  auto e = ended.get_future().get();
  ASSERT_TRUE(e);
  EXPECT_FALSE(owned.load());
  holder.unlock();
  EXPECT_TRUE(mutex.try_lock().owns_lock());
}

TEST(AsyncRwLock, ReadersShareAndAWriterWaitsForThem) {
  Runtime rt;
  AsyncRwLock lock;
  auto r1 = lock.try_lock_shared();
  auto r2 = lock.try_lock_shared();
  ASSERT_TRUE(r1.owns_lock());
  ASSERT_TRUE(r2.owns_lock());
  EXPECT_FALSE(lock.try_lock().owns_lock());

  std::atomic<bool> writer_in{false};
  rt.spawn(write_and_flag(lock, writer_in));
  // Once the writer is queued, a reader that comes after it waits behind it.
  EXPECT_TRUE(rt.block_on(eventually([&] { return !lock.try_lock_shared().owns_lock(); })));
  r1.unlock();
  // A release grants at once, under the lock's own mutex: the writer still waits.
  EXPECT_EQ(lock.waiting(), 1u);
  EXPECT_FALSE(writer_in.load());
  r2.unlock();
  EXPECT_TRUE(rt.block_on(eventually([&] { return writer_in.load(); })));
}

TEST(AsyncRwLock, CancelledWriterAtTheHeadLetsTheReadersBehindItIn) {
  Runtime rt;
  AsyncRwLock lock;
  auto reader = lock.try_lock_shared();
  std::atomic<bool> second_reader_in{false};
  asio::cancellation_signal signal;
  std::promise<void> writer_ended;
  std::atomic<bool> writer_in{false};
  asio::co_spawn(rt.executor(), write_and_flag(lock, writer_in),
                 asio::bind_cancellation_slot(
                     signal.slot(), [&](std::exception_ptr) { writer_ended.set_value(); }));
  ASSERT_TRUE(wait_until([&] { return lock.waiting() == 1; }));
  rt.spawn(read_and_flag(lock, second_reader_in));
  ASSERT_TRUE(wait_until([&] { return lock.waiting() == 2; }));  // queued behind the writer
  EXPECT_FALSE(second_reader_in.load());
  asio::post(rt.executor(), [&] { signal.emit(asio::cancellation_type::terminal); });
  writer_ended.get_future().get();
  EXPECT_TRUE(rt.block_on(eventually([&] { return second_reader_in.load(); })));
  reader.unlock();
  EXPECT_TRUE(rt.block_on(eventually([&] { return lock.try_lock().owns_lock(); })));
}

TEST(AsyncRwLock, GuardOutlivesTheLock) {
  AsyncRwLock::WriteGuard guard;
  {
    AsyncRwLock lock;
    guard = lock.try_lock();
    ASSERT_TRUE(guard.owns_lock());
  }
  guard.unlock();  // the state stays alive with the guard
  EXPECT_FALSE(guard.owns_lock());
}

}  // namespace
}  // namespace velmor

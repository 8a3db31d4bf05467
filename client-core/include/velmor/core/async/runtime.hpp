#pragma once
// The asynchronous run time: one io_context driven by a pool of worker threads for the
// coroutines (connections, the bridge, renewals), and beside it a pool of blocking threads for
// the steps that must block (HTTP transfers, file and credential-store work, the lock file).
//
// A coroutine hands a blocking step to the blocking pool with `run_blocking(fn)` and resumes on
// its own executor when the step is done. The blocking pool grows on demand, so a step that
// waits for a long time (a lock-file waiter may poll for 45 seconds) never starves the others.
//
// Cancellation: when the awaiting coroutine is cancelled (the loser of
// `asio::experimental::awaitable_operators::operator||`, or a cancellation signal bound with
// `asio::bind_cancellation_slot`), `run_blocking` resumes at once with
// `asio::system_error(asio::error::operation_aborted)` and asks the step to stop through its
// `std::stop_token`. The step keeps running on its thread until it returns; whatever it
// returns is then dropped there, so a step must own everything it touches (capture by value).
//
// Compiler pitfall (g++ 12): a temporary of an aggregate or of a lambda with captures that is
// created inside a `co_await` expression is destroyed twice. Name such a value first and pass
// it with std::move: `auto step = [s = std::move(s)] {...}; co_await
// run_blocking(std::move(step));`

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace velmor {

namespace runtime_detail {

// A blocking step behind a virtual call, so that the pool and the awaiting machinery live in
// one translation unit whatever the step's type.
class BlockingJob {
 public:
  virtual ~BlockingJob() = default;
  virtual void run(std::stop_token stop) noexcept = 0;
};

template <class F>
using BlockingResultOf = typename std::conditional_t<std::is_invocable_v<F&, std::stop_token>,
                                                     std::invoke_result<F&, std::stop_token>,
                                                     std::invoke_result<F&>>::type;

template <class F>
class TypedBlockingJob final : public BlockingJob {
 public:
  using R = BlockingResultOf<F>;
  using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

  explicit TypedBlockingJob(F fn) : fn_(std::move(fn)) {}

  void run(std::stop_token stop) noexcept override {
    try {
      if constexpr (std::is_void_v<R>) {
        invoke(stop);
        result_.emplace();
      } else {
        result_.emplace(invoke(stop));
      }
    } catch (...) {
      error_ = std::current_exception();
    }
  }

  R take() {
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<R>) return std::move(*result_);
  }

 private:
  decltype(auto) invoke(std::stop_token stop) {
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
      return fn_(std::move(stop));
    } else {
      return fn_();
    }
  }

  F fn_;
  std::optional<Stored> result_;
  std::exception_ptr error_;
};

// Runs `job` on the blocking pool of the io_context that runs the calling coroutine.
asio::awaitable<void> await_blocking_job(std::shared_ptr<BlockingJob> job);

template <class Job>
asio::awaitable<typename Job::R> await_typed_job(std::shared_ptr<Job> job) {
  co_await await_blocking_job(job);
  co_return job->take();
}

}  // namespace runtime_detail

// Runs `fn()` (or `fn(std::stop_token)`) on the blocking pool and returns its result on the
// caller's executor. An exception thrown by `fn` is rethrown in the caller.
template <class F>
asio::awaitable<runtime_detail::BlockingResultOf<F>> run_blocking(F fn) {
  // Not a coroutine itself: the step is moved into its job here, and only a shared pointer
  // crosses into the coroutine frame (g++ 12 mishandles the destruction of by-value
  // coroutine parameters of some class types).
  return runtime_detail::await_typed_job(
      std::make_shared<runtime_detail::TypedBlockingJob<F>>(std::move(fn)));
}

struct RuntimeOptions {
  // Threads that run the io_context; 0 means one per processor, at least 2.
  std::size_t worker_threads = 0;
  // Upper bound of the blocking pool, which starts empty and grows while every thread is busy.
  std::size_t max_blocking_threads = 512;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Stops the workers, asks every running blocking step to stop and waits for all threads.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io_context() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Starts `task` on a strand of its own and does not wait; an exception it throws is dropped.
  void spawn(asio::awaitable<void> task);

  // Runs `task` on the run time and blocks the calling thread (never a worker) for its result.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    std::promise<T> promise;
    auto future = promise.get_future();
    spawn(deliver_to(std::move(task), promise));
    return future.get();
  }

 private:
  template <class T>
  static asio::awaitable<void> deliver_to(asio::awaitable<T> task, std::promise<T>& promise) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        promise.set_value();
      } else {
        promise.set_value(co_await std::move(task));
      }
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
};

}  // namespace velmor

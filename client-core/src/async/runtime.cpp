#include "velmor/core/async/runtime.hpp"

#include <algorithm>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/detached.hpp>
#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>

namespace velmor {
namespace {

// The blocking pool, kept as a service of the io_context so that `run_blocking` finds it from
// the coroutine's own executor. Threads are added while every existing one is busy, up to the
// limit; they stay until the run time ends.
class BlockingPoolService final : public asio::execution_context::service {
 public:
  using key_type = BlockingPoolService;
  static inline asio::execution_context::id id;

  explicit BlockingPoolService(asio::execution_context& ctx, std::size_t max_threads = 512)
      : asio::execution_context::service(ctx),
        max_threads_(std::max<std::size_t>(1, max_threads)) {}
  ~BlockingPoolService() override { stop_all(); }

  // Asks every running step to stop and waits for all threads; queued steps never run.
  void stop_all() {
    std::vector<std::thread> threads;
    std::deque<Task> dropped;
    {
      std::unique_lock lock(mutex_);
      stopping_ = true;
      dropped.swap(queue_);
      for (auto& s : running_) s->request_stop();
      threads.swap(threads_);
    }
    wake_.notify_all();
    for (auto& t : threads) t.join();
  }

  void submit(std::shared_ptr<runtime_detail::BlockingJob> job,
              std::shared_ptr<std::stop_source> stop) {
    std::unique_lock lock(mutex_);
    if (stopping_) {
      // The run time is ending: the job never runs and its awaiting coroutine is destroyed.
      return;
    }
    queue_.push_back(Task{std::move(job), std::move(stop)});
    // An idle thread counts until it wakes: a thread is added whenever the queue holds more
    // steps than there are idle threads to take them, or a step could wait behind a long one.
    if (queue_.size() > idle_ && threads_.size() < max_threads_) {
      threads_.emplace_back([this] { work(); });
    } else {
      wake_.notify_one();
    }
  }

 private:
  struct Task {
    std::shared_ptr<runtime_detail::BlockingJob> job;
    std::shared_ptr<std::stop_source> stop;
  };

  void shutdown() override { stop_all(); }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (stopping_) return;
      Task task = std::move(queue_.front());
      queue_.pop_front();
      auto pos = running_.insert(running_.end(), task.stop);
      lock.unlock();
      task.job->run(task.stop->get_token());
      task.job.reset();
      lock.lock();
      running_.erase(pos);
    }
  }

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  std::list<std::shared_ptr<std::stop_source>> running_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The completion of one blocking step: delivered once, either by the step's end or by the
// caller's cancellation, whichever comes first. The step's end comes on a blocking thread and
// the cancellation on the caller's executor (its strand); the mutex decides which one delivers,
// and the handler itself only ever runs on the caller's executor, posted there.
template <class Handler, class WorkExecutor>
struct BlockingCompletion {
  BlockingCompletion(Handler h, WorkExecutor w) : handler(std::move(h)), work(std::move(w)) {}
  std::mutex mutex;
  std::optional<Handler> handler;
  WorkExecutor work;  // keeps the caller's io_context running while the step is out

  void deliver(std::error_code ec) {
    std::unique_lock lock(mutex);
    if (!handler) return;
    Handler h = std::move(*handler);
    handler.reset();
    lock.unlock();
    asio::post(work, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
  }
};

}  // namespace

namespace runtime_detail {

asio::awaitable<void> await_blocking_job(std::shared_ptr<BlockingJob> job) {
  auto executor = co_await asio::this_coro::executor;
  auto& pool =
      asio::use_service<BlockingPoolService>(asio::query(executor, asio::execution::context));
  auto stop = std::make_shared<std::stop_source>();

  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler, executor);
        auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        using Completion = BlockingCompletion<decltype(handler), decltype(work)>;
        auto completion = std::make_shared<Completion>(std::move(handler), std::move(work));
        if (slot.is_connected()) {
          slot.assign(
              [weak = std::weak_ptr<Completion>(completion), stop](asio::cancellation_type) {
                // The stop lets the step end, and the caller may then resume on another thread
                // and drop this handler while request_stop() is still returning: hold what it
                // uses in locals first.
                const std::shared_ptr<std::stop_source> held_stop = stop;
                const std::weak_ptr<Completion> held_completion = weak;
                held_stop->request_stop();
                if (auto c = held_completion.lock()) c->deliver(asio::error::operation_aborted);
              });
        }
        // The pool holds the job; the wrapper reports its end to the completion.
        struct Reporting final : BlockingJob {
          Reporting(std::shared_ptr<BlockingJob> j, std::shared_ptr<Completion> c)
              : inner(std::move(j)), completion(std::move(c)) {}
          void run(std::stop_token token) noexcept override {
            inner->run(token);
            inner.reset();  // drop an abandoned result here, on the blocking thread
            completion->deliver({});
          }
          std::shared_ptr<BlockingJob> inner;
          std::shared_ptr<Completion> completion;
        };
        pool.submit(std::make_shared<Reporting>(std::move(job), completion), stop);
      },
      asio::use_awaitable);
}

}  // namespace runtime_detail

Runtime::Runtime(RuntimeOptions options) {
  asio::make_service<BlockingPoolService>(io_, options.max_blocking_threads);
  work_.emplace(io_.get_executor());
  std::size_t n = options.worker_threads;
  if (n == 0) n = std::max(2u, std::thread::hardware_concurrency());
  workers_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
  asio::use_service<BlockingPoolService>(io_).stop_all();
}

void Runtime::spawn(asio::awaitable<void> task) {
  // Each task runs on a strand of its own. Asio's cancellation slots are not thread-safe: a
  // cancellation must be emitted on the executor of the operation it cancels, and on a
  // multi-threaded io_context that is only a serialising one when it is a strand. On the strand,
  // a cancellation (posted to the task's executor, or emitted by a sibling of `||`, whose
  // branches share the parent's executor) and the task's own resumption after a blocking step
  // that completed by itself run one after the other, never at once.
  asio::co_spawn(asio::make_strand(io_), std::move(task), asio::detached);
}

}  // namespace velmor

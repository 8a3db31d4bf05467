#include "velmor/core/async/async_rw_lock.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <list>
#include <mutex>
#include <optional>
#include <vector>

namespace velmor {
namespace lock_detail {

// One queued request. `grant` hands the lock over, `abort` reports a cancellation; both post
// the coroutine's handler to its own executor and are called at most once, with the state's
// mutex released.
struct Waiter {
  explicit Waiter(bool exclusive) : exclusive(exclusive) {}
  virtual ~Waiter() = default;
  virtual void grant(std::shared_ptr<FairLockState> state) = 0;
  virtual void abort() = 0;
  const bool exclusive;
  bool queued = true;
};

struct FairLockState : std::enable_shared_from_this<FairLockState> {
  std::mutex mutex;
  std::size_t readers = 0;
  bool writer = false;
  std::list<std::shared_ptr<Waiter>> queue;

  bool free_for(bool exclusive) const { return exclusive ? !writer && readers == 0 : !writer; }

  bool try_acquire(bool exclusive) {
    std::lock_guard lock(mutex);
    if (!queue.empty() || !free_for(exclusive)) return false;
    take(exclusive);
    return true;
  }

  void take(bool exclusive) {
    if (exclusive) {
      writer = true;
    } else {
      ++readers;
    }
  }

  // Grants the queue's head, and the readers right behind a granted reader, while they fit.
  // Called with `mutex` held; the grants are delivered after it is released.
  std::vector<std::shared_ptr<Waiter>> take_grantable() {
    std::vector<std::shared_ptr<Waiter>> granted;
    while (!queue.empty() && free_for(queue.front()->exclusive)) {
      auto w = std::move(queue.front());
      queue.pop_front();
      w->queued = false;
      take(w->exclusive);
      granted.push_back(std::move(w));
    }
    return granted;
  }

  void deliver(std::vector<std::shared_ptr<Waiter>> granted) {
    for (auto& w : granted) w->grant(shared_from_this());
  }

  void release(bool exclusive) {
    std::vector<std::shared_ptr<Waiter>> granted;
    {
      std::lock_guard lock(mutex);
      if (exclusive) {
        writer = false;
      } else {
        --readers;
      }
      granted = take_grantable();
    }
    deliver(std::move(granted));
  }

  void enqueue(std::shared_ptr<Waiter> w) {
    std::vector<std::shared_ptr<Waiter>> granted;
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(w));
      granted = take_grantable();
    }
    deliver(std::move(granted));
  }

  // A cancelled waiter that is still queued leaves the queue; one already granted keeps its
  // grant (its guard is on the way and releases the lock if it is never used).
  void cancel(const std::shared_ptr<Waiter>& w) {
    std::vector<std::shared_ptr<Waiter>> granted;
    bool removed = false;
    {
      std::lock_guard lock(mutex);
      if (w->queued) {
        w->queued = false;
        queue.remove(w);
        removed = true;
        // A writer that left the head may let the readers behind it in.
        granted = take_grantable();
      }
    }
    if (removed) w->abort();
    deliver(std::move(granted));
  }
};

template <class Guard, class Handler, class WorkExecutor>
struct TypedWaiter final : Waiter {
  TypedWaiter(bool exclusive, Handler h, WorkExecutor w)
      : Waiter(exclusive), handler(std::move(h)), work(std::move(w)) {}

  void grant(std::shared_ptr<FairLockState> state) override {
    // The guard travels with the handler: if the handler is destroyed unrun (the run time
    // ends), the guard releases the lock.
    Guard guard(std::move(state));
    asio::post(work, [h = std::move(*handler), g = std::move(guard)]() mutable {
      std::move(h)(std::error_code{}, std::move(g));
    });
    handler.reset();
  }

  void abort() override {
    asio::post(work, [h = std::move(*handler)]() mutable {
      std::move(h)(std::error_code(asio::error::operation_aborted), Guard{});
    });
    handler.reset();
  }

  std::optional<Handler> handler;
  WorkExecutor work;
};

template <class Guard>
asio::awaitable<Guard> acquire(std::shared_ptr<FairLockState> state, bool exclusive) {
  auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(std::error_code, Guard)>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler, executor);
        auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        auto w = std::make_shared<TypedWaiter<Guard, decltype(handler), decltype(work)>>(
            exclusive, std::move(handler), std::move(work));
        if (slot.is_connected()) {
          slot.assign([weak_state = std::weak_ptr<FairLockState>(state),
                       weak_w = std::weak_ptr<Waiter>(w)](asio::cancellation_type) {
            auto s = weak_state.lock();
            auto waiter = weak_w.lock();
            if (s && waiter) s->cancel(waiter);
          });
        }
        state->enqueue(std::move(w));
      },
      asio::use_awaitable);
}

}  // namespace lock_detail

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<lock_detail::FairLockState>()) {}
AsyncRwLock::~AsyncRwLock() = default;

AsyncRwLock::ReadGuard& AsyncRwLock::ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncRwLock::ReadGuard::unlock() {
  if (auto s = std::move(state_)) s->release(false);
}

AsyncRwLock::WriteGuard& AsyncRwLock::WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncRwLock::WriteGuard::unlock() {
  if (auto s = std::move(state_)) s->release(true);
}

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::lock_shared() {
  if (state_->try_acquire(false)) co_return ReadGuard(state_);
  co_return co_await lock_detail::acquire<ReadGuard>(state_, false);
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::lock() {
  if (state_->try_acquire(true)) co_return WriteGuard(state_);
  co_return co_await lock_detail::acquire<WriteGuard>(state_, true);
}

AsyncRwLock::ReadGuard AsyncRwLock::try_lock_shared() {
  return state_->try_acquire(false) ? ReadGuard(state_) : ReadGuard();
}

AsyncRwLock::WriteGuard AsyncRwLock::try_lock() {
  return state_->try_acquire(true) ? WriteGuard(state_) : WriteGuard();
}

std::size_t AsyncRwLock::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

}  // namespace velmor

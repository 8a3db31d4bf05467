#pragma once
// An asynchronous reader-writer lock for coroutines, granted strictly in request order: a
// writer that queues behind readers waits for them, and readers that queue behind a waiting
// writer wait for it, so neither side can starve the other.
//
// A waiter whose coroutine is cancelled while it waits (for example the loser of
// `operator||`) leaves the queue at once with `asio::error::operation_aborted` and never
// holds the lock. A grant that was already on its way to a coroutine that is then destroyed
// is released by the guard that carried it.
//
// The lock may be destroyed while guards are alive: each guard keeps the lock's state.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>

namespace velmor {

namespace lock_detail {
struct FairLockState;
}

class AsyncRwLock {
 public:
  // Holds the lock in shared (read) mode until destroyed or `unlock`ed.
  class ReadGuard {
   public:
    ReadGuard() = default;
    ReadGuard(ReadGuard&& other) noexcept = default;
    ReadGuard& operator=(ReadGuard&& other) noexcept;
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard() { unlock(); }
    bool owns_lock() const { return state_ != nullptr; }
    void unlock();

    // Adopts a grant made by the lock itself (the state is opaque outside the lock).
    explicit ReadGuard(std::shared_ptr<lock_detail::FairLockState> s) : state_(std::move(s)) {}

   private:
    std::shared_ptr<lock_detail::FairLockState> state_;
  };

  // Holds the lock in exclusive (write) mode until destroyed or `unlock`ed.
  class WriteGuard {
   public:
    WriteGuard() = default;
    WriteGuard(WriteGuard&& other) noexcept = default;
    WriteGuard& operator=(WriteGuard&& other) noexcept;
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard() { unlock(); }
    bool owns_lock() const { return state_ != nullptr; }
    void unlock();

    // Adopts a grant made by the lock itself (the state is opaque outside the lock).
    explicit WriteGuard(std::shared_ptr<lock_detail::FairLockState> s) : state_(std::move(s)) {}

   private:
    std::shared_ptr<lock_detail::FairLockState> state_;
  };

  AsyncRwLock();
  ~AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  asio::awaitable<ReadGuard> lock_shared();
  asio::awaitable<WriteGuard> lock();

  // Immediate forms: an empty guard when the lock is not free for this mode right now (a
  // queued waiter counts as not free, to keep the request order).
  ReadGuard try_lock_shared();
  WriteGuard try_lock();

  // How many requests wait in the queue now; it may change as soon as it is read.
  std::size_t waiting() const;

 private:
  std::shared_ptr<lock_detail::FairLockState> state_;
};

}  // namespace velmor

#pragma once
// An asynchronous mutex for coroutines, granted in request order (first in, first out). It
// guards no data of its own: the session uses it so that one renewal runs at a time and the
// callers behind it see its result.
//
// A waiter whose coroutine is cancelled while it waits leaves the queue and never owns the
// mutex; the next waiter is served instead.

#include <asio/awaitable.hpp>

#include "velmor/core/async/async_rw_lock.hpp"

namespace velmor {

class AsyncMutex {
 public:
  // Owns the mutex until destroyed or `unlock`ed.
  class Guard {
   public:
    Guard() = default;
    bool owns_lock() const { return inner_.owns_lock(); }
    void unlock() { inner_.unlock(); }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncRwLock::WriteGuard inner) : inner_(std::move(inner)) {}
    AsyncRwLock::WriteGuard inner_;
  };

  asio::awaitable<Guard> lock();
  // An empty guard when the mutex is held or has waiters.
  Guard try_lock() { return Guard(lock_.try_lock()); }
  // How many coroutines wait for the mutex now; it may change as soon as it is read.
  std::size_t waiting() const { return lock_.waiting(); }

 private:
  AsyncRwLock lock_;
};

}  // namespace velmor

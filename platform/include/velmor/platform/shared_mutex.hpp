#pragma once
// A lock that many readers may hold at once, or one writer alone; usable with std::shared_lock
// and std::unique_lock. On Windows it is a slim reader/writer lock: the MinGW runtime's
// std::shared_mutex (its pthread read/write lock) lets a writer in while readers still hold it.

#include <memory>

namespace velmor::platform {

class SharedMutex {
 public:
  SharedMutex();
  ~SharedMutex();
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velmor::platform

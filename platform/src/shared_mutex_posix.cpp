/*
 * Forwards each call to a std::shared_mutex held behind a pointer, so its rules apply: unlock on
 * the locking thread, in the mode that was taken.
 */
#include <shared_mutex>

#include "velmor/platform/shared_mutex.hpp"

namespace velmor::platform {

struct SharedMutex::State {
  std::shared_mutex mutex;
};

SharedMutex::SharedMutex() : state_(std::make_unique<State>()) {}
// Defaulted here because the owning pointer needs State complete to delete it.
SharedMutex::~SharedMutex() = default;

void SharedMutex::lock() {
  state_->mutex.lock();
}
bool SharedMutex::try_lock() {
  return state_->mutex.try_lock();
}
void SharedMutex::unlock() {
  state_->mutex.unlock();
}
void SharedMutex::lock_shared() {
  state_->mutex.lock_shared();
}
bool SharedMutex::try_lock_shared() {
  return state_->mutex.try_lock_shared();
}
void SharedMutex::unlock_shared() {
  state_->mutex.unlock_shared();
}

}  // namespace velmor::platform

/*
 * Maps the mutex onto one slim reader/writer lock, whose exclusive and shared holds each need
 * their own release call. It is not recursive: a thread that locks it exclusively twice deadlocks.
 */
#include <windows.h>

#include "velmor/platform/shared_mutex.hpp"

namespace velmor::platform {

struct SharedMutex::State {
  // SRW locks have no destroy call, so freeing State is enough.
  SRWLOCK lock = SRWLOCK_INIT;
};

SharedMutex::SharedMutex() : state_(std::make_unique<State>()) {}
SharedMutex::~SharedMutex() = default;

void SharedMutex::lock() {
  ::AcquireSRWLockExclusive(&state_->lock);
}
bool SharedMutex::try_lock() {
  return ::TryAcquireSRWLockExclusive(&state_->lock) != 0;
}
void SharedMutex::unlock() {
  ::ReleaseSRWLockExclusive(&state_->lock);
}
void SharedMutex::lock_shared() {
  ::AcquireSRWLockShared(&state_->lock);
}
bool SharedMutex::try_lock_shared() {
  return ::TryAcquireSRWLockShared(&state_->lock) != 0;
}
void SharedMutex::unlock_shared() {
  ::ReleaseSRWLockShared(&state_->lock);
}

}  // namespace velmor::platform

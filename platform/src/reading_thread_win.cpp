/*
 * Joins a thread that may be blocked in a synchronous read, cancelling its I/O until it exits.
 */
#include <pthread.h>
#include <windows.h>

#include "velmor/platform/reading_thread.hpp"

namespace velmor::platform {

void cancel_reads_and_join(std::thread& thread) {
  if (!thread.joinable()) return;
  const HANDLE handle = static_cast<HANDLE>(::pthread_gethandle(thread.native_handle()));
  // A cancel that falls between two reads stops nothing, so it is repeated every 20 ms.
  while (::WaitForSingleObject(handle, 0) == WAIT_TIMEOUT) {
    (void)::CancelSynchronousIo(handle);
    if (::WaitForSingleObject(handle, 20) != WAIT_TIMEOUT) break;
  }
  thread.join();
}

}  // namespace velmor::platform

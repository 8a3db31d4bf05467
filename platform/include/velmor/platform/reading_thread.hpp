#pragma once
// Windows only: the end of a thread that reads with blocking calls (an anonymous pipe cannot be
// read overlapped). Its read is cancelled with CancelSynchronousIo, again until the thread has
// ended, since a cancel that comes before the read has started finds nothing to cancel; the
// thread must end once a read fails (it checks its own stop flag, set before this call).

#include <thread>

namespace velmor::platform {

// Cancels `thread`'s blocking read until it ends, then joins it. With the tool chain's POSIX
// threads a std::thread's native handle is a pthread_t: the thread's own handle is taken from
// it.
void cancel_reads_and_join(std::thread& thread);

}  // namespace velmor::platform

#pragma once
// A thread with a stack of a chosen size, run to its end while the caller waits. (std::thread
// cannot set the stack size.)

#include <cstddef>
#include <functional>

namespace velmor::platform {

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it without a time
// limit. Returns 0, or the system's error code when the thread cannot be created.
int run_on_sized_stack_thread(std::size_t stack_bytes, const std::function<void()>& body);

}  // namespace velmor::platform

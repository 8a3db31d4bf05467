/*
 * Runs a callable on a new Windows thread with a chosen stack reservation, waits for it without a
 * time limit, and returns 0 or the GetLastError code of the call that failed.
 */
#include <windows.h>

#include "velmor/platform/sized_stack_thread.hpp"
#include "win32_text.hpp"

namespace velmor::platform {
namespace {

DWORD WINAPI run_body(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return 0;
}

}  // namespace

int run_on_sized_stack_thread(std::size_t stack_bytes, const std::function<void()>& body) {
  // The size is the stack's reservation, not just its first commitment.
  win32::Handle thread(::CreateThread(nullptr, stack_bytes, run_body,
                                      const_cast<std::function<void()>*>(&body),
                                      STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  if (!thread.valid()) return static_cast<int>(::GetLastError());
  // The thread holds only the address of `body`, so returning before it ends could leave that
  // dangling.
  if (::WaitForSingleObject(thread.get(), INFINITE) != WAIT_OBJECT_0) {
    return static_cast<int>(::GetLastError());
  }
  return 0;
}

}  // namespace velmor::platform

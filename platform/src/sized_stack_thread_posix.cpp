/*
 * Runs a callable on a new thread with a chosen stack size and joins that thread before returning
 * 0 or a pthread error number.
 */
#include <pthread.h>

#include "velmor/platform/sized_stack_thread.hpp"

namespace velmor::platform {
namespace {

void* run_body(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

int run_on_sized_stack_thread(std::size_t stack_bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  if (int e = ::pthread_attr_init(&attr); e != 0) return e;
  int e = ::pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (e == 0)
    e = ::pthread_create(&thread, &attr, run_body, const_cast<std::function<void()>*>(&body));
  ::pthread_attr_destroy(&attr);
  if (e != 0) return e;
  // Joining keeps `body`, which the thread reaches only by address, alive while it runs.
  return ::pthread_join(thread, nullptr);
}

}  // namespace velmor::platform

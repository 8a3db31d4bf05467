// Built only with VELMOR_TEST_HOOKS=ON: the Windows build has no control channel yet (the tests
// that drive the program through it need its window, which the Windows build does not have).

#include <cstdio>
#include <cstdlib>

#include "velmor/app/shell/test_hooks.hpp"

namespace velmor::app {

void start_test_control(Application&) {
  const char* path = std::getenv("VELMOR_TEST_CONTROL");
  if (path == nullptr || path[0] == '\0') return;
  std::fprintf(stderr, "test control socket: not available on Windows\n");
}

}  // namespace velmor::app

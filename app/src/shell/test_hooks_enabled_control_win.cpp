// Built only with VELMOR_TEST_HOOKS=ON on Windows. The control socket's operations are those of
// the window and its page, which this build does not have; its tests drive the program through
// its tray window and its pipes instead.
#include <cstdio>
#include <cstdlib>

#include "velmor/app/shell/test_hooks.hpp"

namespace velmor::app {

void start_test_control(Application&) {
  if (std::getenv("VELMOR_TEST_CONTROL") != nullptr) {
    std::fprintf(stderr, "VELMOR_TEST_CONTROL: this build has no test control socket\n");
  }
}

}  // namespace velmor::app

#pragma once
// The test hooks. A build made with the CMake option VELMOR_TEST_HOOKS=ON has them (files
// test_hooks_enabled*.cpp); every other build gets test_hooks_disabled.cpp, where they do
// nothing and no test environment variable is read.
//
//   VELMOR_TEST_CONTROL=PATH       a control socket at PATH (owner-only, peer uid checked) that
//                                  answers one JSON line per request line: window, resize,
//                                  close, tray, eval and snapshot operations, and save_answer
//                                  (a path, or cancel, for the next save dialog)
//   VELMOR_TEST_FAIL_CONTEXT=1     build_app_context fails
//   VELMOR_TEST_DEFAULT_GATEWAY=U  the built-in service origin of the command wrappers

#include <optional>
#include <string>

namespace velmor::app {

class Application;

bool test_hooks_compiled();
bool test_context_build_fails();
std::optional<std::string> test_default_gateway();
// Starts the control socket when VELMOR_TEST_CONTROL names one; a failure is printed and the
// program goes on without it.
void start_test_control(Application& app);

}  // namespace velmor::app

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
//   VELMOR_TEST_PAGE_RELEASE_MS=N  how long the main window stays hidden before its page is
//                                  released (N milliseconds instead of ten minutes)
//   VELMOR_TEST_KEEP_CORES=1       the program stays dumpable with the core limit it was given,
//                                  for a debugger or a core file of a crash under test
//
// The control socket's `page` operation tells whether the main window holds its page and how
// often the page keeper released it, was held up, and checked the bridge itself.

#include <chrono>
#include <optional>
#include <string>

namespace velmor::app {

class Application;

bool test_hooks_compiled();
bool test_context_build_fails();
std::optional<std::string> test_default_gateway();
std::optional<std::chrono::milliseconds> test_page_release_delay();
bool test_keeps_core_dumps();
// Starts the control socket when VELMOR_TEST_CONTROL names one; a failure is printed and the
// program goes on without it.
void start_test_control(Application& app);

}  // namespace velmor::app

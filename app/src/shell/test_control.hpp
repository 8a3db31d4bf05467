#pragma once
// Built only with VELMOR_TEST_HOOKS=ON: what the control channel of each system
// (test_hooks_enabled_*.cpp) runs, from test_hooks_enabled.cpp.

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace velmor::app {

class Application;

namespace detail {

using ControlReply = std::function<void(nlohmann::ordered_json)>;

// Runs one request line (a JSON object with an `op`) and answers it through `reply`, once.
void run_control_line(Application& app, const std::string& line, ControlReply reply);
// From now on the save dialogs take the answers that the `save_answer` operation queues, and
// show the program's own dialog when none is queued.
void take_save_answers_from_control(Application& app);

}  // namespace detail
}  // namespace velmor::app

/*
 * Runs the harness program through run_child, with the variable from no_session_bus_env added last
 * so that it wins over an earlier entry of that name.
 */
#include "velmor/testing/child_process.hpp"

namespace velmor::testing {

ChildResult run_harness(const std::vector<std::string>& args, ChildOptions options) {
  options.env.push_back(no_session_bus_env());
  return run_child(VELMOR_HARNESS_PATH, args, options);
}

}  // namespace velmor::testing

/*
 * Tells whether the process was launched to run in the background, by an exact match of any single
 * argument.
 */
#include "velmor/app/shell/launch_arguments.hpp"

#include <algorithm>

#include "velmor/app/shell/shell_constants.hpp"

namespace velmor::app {

bool started_in_background(const std::vector<std::string>& arguments) {
  return std::any_of(arguments.begin(), arguments.end(), [](const std::string& a) {
    return a == shell_constants::kBackgroundArgument;
  });
}

}  // namespace velmor::app

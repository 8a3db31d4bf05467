#pragma once

#include <string>
#include <vector>

namespace velmor::app {

// Whether one of the arguments (the program path included) is exactly `--background`: a start
// at login. Case and a trailing `=value` count as different arguments.
bool started_in_background(const std::vector<std::string>& arguments);

}  // namespace velmor::app

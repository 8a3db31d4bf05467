#pragma once
// The time stamps of bug reports: UTC, whole seconds, "YYYY-MM-DDTHH:MM:SSZ". A clock that reads
// earlier than 1970 gives the start of 1970.

#include <chrono>
#include <string>

namespace velmor::app {

std::string utc_timestamp(std::chrono::system_clock::time_point time);
std::string utc_timestamp_now();

}  // namespace velmor::app

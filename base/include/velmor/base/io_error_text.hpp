#pragma once
// The display text of an operating-system I/O error: the system's message followed by
// " (os error N)", as files and folders report their failures to the user.

#include <string>
#include <system_error>

namespace velmor {

inline std::string io_error_text(const std::error_code& error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

}  // namespace velmor

#pragma once
// What the system answers when a file is moved over a folder that is not empty: rename(2) on
// Linux says EISDIR; MoveFileExW on Windows says ERROR_ACCESS_DENIED, which the platform layer
// gives as EACCES.

#include <string>
#include <system_error>

namespace velmor::testing {

std::errc replace_onto_folder_error();

// The error's text as the system gives it ("Is a directory").
inline std::string replace_onto_folder_text() {
  return std::make_error_code(replace_onto_folder_error()).message();
}

}  // namespace velmor::testing

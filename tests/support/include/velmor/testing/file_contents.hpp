#pragma once
// Reading back what the code under test wrote.

#include <filesystem>
#include <string>

namespace velmor::testing {

// The file's bytes, or "" when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace velmor::testing

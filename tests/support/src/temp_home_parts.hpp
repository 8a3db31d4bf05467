#pragma once
// What each system gives TempHome and TempDir: a new private folder, and the environment
// variable that moves the profile folder (HOME on Linux; a test build's own variable on Windows,
// where the known folder follows none).

#include <filesystem>

namespace velmor::testing::detail {

std::filesystem::path make_temp_dir();
extern const char* const kProfileVariable;

}  // namespace velmor::testing::detail

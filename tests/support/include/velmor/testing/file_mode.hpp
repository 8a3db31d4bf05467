#pragma once
// The permission bits of a file or folder the program made private. On Linux they are its mode
// (0600 for files, 0700 for folders); Windows has no such mode bits: what the program writes
// there is private by the profile folder's DACL, which the platform tests read back, so the check
// holds for any path that exists.

#include <gtest/gtest.h>

#include <filesystem>

namespace velmor::testing {

::testing::AssertionResult has_posix_mode(const std::filesystem::path& path, unsigned mode);

}  // namespace velmor::testing

/*
 * The expected mode is ignored on Windows, which has no such mode bits to compare, so an existing
 * path passes.
 */
#include "velmor/testing/file_mode.hpp"

namespace velmor::testing {

::testing::AssertionResult has_posix_mode(const std::filesystem::path& path, unsigned) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec))
    return ::testing::AssertionFailure() << path << " is missing";
  return ::testing::AssertionSuccess();
}

}  // namespace velmor::testing

/*
 * Asserts the permission bits of a path, following symbolic links as stat does.
 */
#include <sys/stat.h>

#include "velmor/testing/file_mode.hpp"

namespace velmor::testing {

::testing::AssertionResult has_posix_mode(const std::filesystem::path& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ::testing::AssertionFailure() << path << " is missing";
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100600
  // becomes 0600.
  const unsigned actual = st.st_mode & 07777;
  if (actual == mode) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << path << " has mode 0" << std::oct << actual << ", expected 0" << mode;
}

}  // namespace velmor::testing

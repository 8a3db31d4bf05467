/*
 * Makes the temporary folders on POSIX and names HOME as the profile variable.
 */
#include <stdlib.h>

#include <stdexcept>
#include <string>

#include "temp_home_parts.hpp"

namespace velmor::testing::detail {

const char* const kProfileVariable = "HOME";

std::filesystem::path make_temp_dir() {
  // mkdtemp replaces the X's in place, so the pattern becomes the result.
  std::string pattern = (std::filesystem::temp_directory_path() / "velmor-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace velmor::testing::detail

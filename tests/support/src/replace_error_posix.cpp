/*
 * Gives is_a_directory, which POSIX rename() reports for a file moved onto a folder.
 */
#include "velmor/testing/replace_error.hpp"

namespace velmor::testing {

std::errc replace_onto_folder_error() {
  return std::errc::is_a_directory;
}

}  // namespace velmor::testing

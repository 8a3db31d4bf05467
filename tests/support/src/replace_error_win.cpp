/*
 * Gives permission_denied as the Windows error for replacing a folder.
 */
#include "velmor/testing/replace_error.hpp"

namespace velmor::testing {

std::errc replace_onto_folder_error() {
  return std::errc::permission_denied;
}

}  // namespace velmor::testing

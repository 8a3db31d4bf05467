/*
 * Callers read the two build values through functions, as non-owning views.
 */
#include "velmor/core/build_info.hpp"

namespace velmor {

std::string_view installed_version() {
  return VELMOR_INSTALLED_VERSION;
}

std::string_view release_target() {
  return VELMOR_RELEASE_TARGET;
}

}  // namespace velmor

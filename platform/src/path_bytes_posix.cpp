/*
 * Hands back the path's native bytes unchanged, without checking their encoding.
 */
#include "velmor/platform/path_bytes.hpp"

namespace velmor::platform {

std::string path_bytes(const std::filesystem::path& path) {
  return path.native();
}

}  // namespace velmor::platform

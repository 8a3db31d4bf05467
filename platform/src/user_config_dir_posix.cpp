/*
 * Takes an absolute XDG_CONFIG_HOME, else .config under the profile folder; an unset, empty or
 * relative value is passed over.
 */
#include <cstdlib>

#include "velmor/platform/profile_dir.hpp"
#include "velmor/platform/user_config_dir.hpp"

namespace velmor::platform {

std::optional<std::filesystem::path> user_config_dir() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    return std::filesystem::path(config);
  }
  auto home = user_profile_dir();
  if (!home) return std::nullopt;
  return *home / ".config";
}

}  // namespace velmor::platform

// The configuration folder on Windows is the roaming application-data folder
// (`C:\Users\<name>\AppData\Roaming`), where the window's state is kept under the application's
// identifier.

#include "known_folder.hpp"
#include "velmor/platform/user_config_dir.hpp"

namespace velmor::platform {

std::optional<std::filesystem::path> user_config_dir() {
  return win32::known_folder(FOLDERID_RoamingAppData);
}

}  // namespace velmor::platform

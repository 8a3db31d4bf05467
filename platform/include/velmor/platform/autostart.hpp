#pragma once
// Launch at login. On Linux the entry is an XDG autostart file,
// `$XDG_CONFIG_HOME/autostart/<app id>.desktop`, whose Exec line starts the running executable
// with the launch arguments; the entry is in place exactly when that file exists.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"

namespace velmor::platform {

struct AutostartOptions {
  std::string app_id;                // names the entry ("com.kaldrith.velmor")
  std::string display_name;          // shown by the session's start-up settings
  std::filesystem::path executable;  // absolute
  std::vector<std::string> arguments;
};

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Result<bool> is_enabled() = 0;
  // Writes the entry (atomically), replacing one that is there.
  virtual Status<> enable() = 0;
  // Removes the entry; removing an absent entry is success.
  virtual Status<> disable() = 0;
};

std::unique_ptr<Autostart> make_autostart(AutostartOptions options);

// The Exec value that starts `executable` with `arguments`: every word quoted by the Desktop
// Entry rules (`"`, `` ` ``, `$` and `\` escaped inside the quotes, `%` doubled), then the
// string escapes of the file format applied to the whole value.
std::string desktop_entry_exec(const std::filesystem::path& executable,
                               const std::vector<std::string>& arguments);

}  // namespace velmor::platform

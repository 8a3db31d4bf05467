/*
 * Reads and changes launch at login through a platform Autostart object that the caller passes in,
 * and builds that object for the running executable.
 */
#include "velmor/app/shell/startup_commands.hpp"

#include "velmor/app/shell/shell_constants.hpp"
#include "velmor/platform/process_image.hpp"

namespace velmor::app {

Result<bool> client_startup_enabled(platform::Autostart& autostart) {
  return autostart.is_enabled();
}

// The state is read again after the change, so the caller learns what holds now; a failed change
// returns its error without that read.
Result<bool> client_set_startup(platform::Autostart& autostart, bool enabled) {
  Status<> changed = enabled ? autostart.enable() : autostart.disable();
  if (!changed) return err(std::move(changed).error());
  return autostart.is_enabled();
}

// The background argument is registered with the executable path, so a start at login carries it
// and setup leaves the main window hidden.
Result<std::unique_ptr<platform::Autostart>> program_autostart() {
  auto executable = platform::running_executable_path();
  if (!executable) return err(std::move(executable).error());
  return platform::make_autostart({std::string(shell_constants::kAppIdentifier),
                                   std::string(shell_constants::kProductName),
                                   std::move(*executable),
                                   {std::string(shell_constants::kBackgroundArgument)}});
}

}  // namespace velmor::app

// The shell's page commands: launch at login, answered at once on the main thread.
#include "velmor/app/commands/command_table.hpp"
#include "velmor/app/shell/startup_commands.hpp"

namespace velmor::app {
namespace {

CommandAnswer answer_startup(Result<bool> state) {
  if (!state) return err(state.error().message());
  return answer_bool(*state);
}

CommandAnswer startup_enabled_wrapper(CommandCall) {
  auto autostart = program_autostart();
  if (!autostart) return err(autostart.error().message());
  return answer_startup(client_startup_enabled(**autostart));
}

CommandAnswer set_startup_wrapper(CommandCall call) {
  auto enabled = call.arguments().boolean("enabled");
  if (!enabled) return err(std::move(enabled).error());
  auto autostart = program_autostart();
  if (!autostart) return err(autostart.error().message());
  return answer_startup(client_set_startup(**autostart, *enabled));
}

}  // namespace

std::vector<CommandEntry> shell_command_entries() {
  return {
      {"client_startup_enabled", CommandRuns::main, nullptr, startup_enabled_wrapper},
      {"client_set_startup", CommandRuns::main, nullptr, set_startup_wrapper},
  };
}

}  // namespace velmor::app

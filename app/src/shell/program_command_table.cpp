#include "velmor/app/commands/command_table.hpp"

// The table is put together here, at the top of the program, where every area's entries are in
// reach; the commands framework below them knows none of the areas.

namespace velmor::app {

const std::vector<CommandEntry>& command_table() {
  static const std::vector<CommandEntry> table = [] {
    std::vector<CommandEntry> all;
    for (auto& entry : bridge_command_entries()) all.push_back(entry);
    for (auto& entry : shell_command_entries()) all.push_back(entry);
    for (auto& entry : account_command_entries()) all.push_back(entry);
    for (auto& entry : recovery_pin_command_entries()) all.push_back(entry);
    for (auto& entry : vault_command_entries()) all.push_back(entry);
    for (auto& entry : vault_management_command_entries()) all.push_back(entry);
    for (auto& entry : message_command_entries()) all.push_back(entry);
    for (auto& entry : support_command_entries()) all.push_back(entry);
    for (auto& entry : export_command_entries()) all.push_back(entry);
    for (auto& entry : updater_command_entries()) all.push_back(entry);
    return all;
  }();
  return table;
}

const CommandEntry* find_command(std::string_view name) {
  // No command name is shorter or longer; anything else is not handled.
  if (name.size() < 12 || name.size() > 37) return nullptr;
  for (const CommandEntry& entry : command_table()) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace velmor::app

#pragma once
// velmor-harness: the test-only command-line window onto the client's operations. It works on
// $HOME/.velmor exactly as the program does. Each topic file registers its subcommands with a
// static `HarnessCommand`; a command prints JSON on stdout, or its error text on stderr and
// returns 1.

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace velmor::harness {

struct Args {
  std::vector<std::string> positional;         // words after the command name that are not options
  std::map<std::string, std::string> options;  // --name value (a bare --flag maps to "")

  std::optional<std::string> get(const std::string& name) const;
  std::string require(const std::string& name) const;  // exits 2 with a usage text when absent
  bool flag(const std::string& name) const { return options.count(name) != 0; }
};

using CommandFn = std::function<int(const Args&)>;

// Registers `name` (for example "credentials" or "lock"); the first positional word after it
// is usually a verb such as "save" or "load".
struct HarnessCommand {
  HarnessCommand(const char* name, const char* usage, CommandFn fn);
};

// Reads all of standard input.
std::string read_stdin();
// Prints `text` on stderr and returns 1.
int fail(const std::string& text);
// `value` as one compact line of text (no newline). Text that is not UTF-8 (a reply body, say)
// has its broken bytes replaced, so that the line is never lost.
std::string json_line(const nlohmann::ordered_json& value);
// Prints `json_line(value)` and a newline on stdout; 0, a command's success.
int print_json_line(const nlohmann::ordered_json& value);

// This process's environment, arguments and streams (harness_process_*.cpp): sets a variable for
// this process and the children it starts; makes `dir` the profile folder, as HOME does on Linux
// (on Windows the test build's VELMOR_TEST_PROFILE_DIR); this process's arguments, the program's
// path included, as a restart would pass them on; and standard input, output and error kept
// byte for byte, as on Linux (on Windows the C run time's text mode would turn each line feed
// into two bytes).
void set_environment(const std::string& name, const std::string& value);
void use_profile_dir(const std::string& dir);
std::vector<std::string> own_arguments();
void keep_standard_streams_unchanged();

}  // namespace velmor::harness

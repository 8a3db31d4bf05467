/*
 * Dispatches the harness subcommands. HarnessCommand objects with static storage put their usage
 * text and function into one shared map before main runs; main then looks up argv[1], sorts the
 * remaining words into options and positionals, and returns the function's result as the exit
 * status. Usage errors and a missing required option give 2, while `fail` gives 1.
 */
#include <cstdio>
#include <iostream>
#include <iterator>
#include <set>

#include "harness_command.hpp"

namespace velmor::harness {
namespace {

struct Entry {
  const char* usage;
  CommandFn fn;
};

// A function-local static exists from its first use, so commands can register whatever order the
// source files' static objects are built in.
std::map<std::string, Entry>& registry() {
  static std::map<std::string, Entry> commands;
  return commands;
}

// Options that are flags and take no value.
const std::set<std::string>& flag_options() {
  static const std::set<std::string> flags = {"seen", "heartbeat", "save-cancel", "echo"};
  return flags;
}

int usage() {
  std::fprintf(stderr, "usage: velmor-harness COMMAND ...\n");
  for (const auto& [name, entry] : registry()) std::fprintf(stderr, "  %s\n", entry.usage);
  return 2;
}

}  // namespace

std::optional<std::string> Args::get(const std::string& name) const {
  auto it = options.find(name);
  if (it == options.end()) return std::nullopt;
  return it->second;
}

std::string Args::require(const std::string& name) const {
  auto v = get(name);
  if (!v) {
    std::fprintf(stderr, "missing --%s\n", name.c_str());
    std::exit(2);
  }
  return *v;
}

HarnessCommand::HarnessCommand(const char* name, const char* usage, CommandFn fn) {
  // A second registration under the same name replaces the first.
  registry()[name] = Entry{usage, std::move(fn)};
}

std::string read_stdin() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

std::string json_line(const nlohmann::ordered_json& value) {
  // Invalid UTF-8 is replaced rather than making dump throw.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

int print_json_line(const nlohmann::ordered_json& value) {
  std::puts(json_line(value).c_str());
  return 0;
}

}  // namespace velmor::harness

int main(int argc, char** argv) {
  using namespace velmor::harness;
  keep_standard_streams_unchanged();
  if (argc < 2) return usage();
  auto it = registry().find(argv[1]);
  if (it == registry().end()) return usage();
  Args args;
  for (int i = 2; i < argc; ++i) {
    std::string word = argv[i];
    if (word.rfind("--", 0) == 0) {
      std::string name = word.substr(2);
      // `--port 80` consumes two words; a flag, or an option that ends the line, is stored with an
      // empty value.
      if (flag_options().count(name) || i + 1 >= argc) {
        args.options[name] = "";
      } else {
        args.options[name] = argv[++i];
      }
    } else {
      args.positional.push_back(word);
    }
  }
  return it->second.fn(args);
}

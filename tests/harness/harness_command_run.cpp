// velmor-harness command NAME [--args JSON] [--default-gateway URL] [--runtime-dir DIR]: one
// page command through its wrapper, in a process of its own with its own bridge manager (a
// listener runs only if the command starts one). Prints the answer as one compact JSON line,
// or the error text on stderr with exit 1.

#include <cstdio>

// g++ 12 at -O2 mistakes Asio's coroutine-frame operator new/delete pair for a mismatch in
// this file's coroutines (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <nlohmann/json.hpp>
#include <string>

#include "harness_bridge_host.hpp"
#include "harness_command.hpp"

namespace velmor::harness {
namespace {

int run_command_once(const Args& args) {
  if (args.positional.empty()) return fail("usage: command NAME [--args JSON]");
  const std::string& name = args.positional[0];
  nlohmann::json arguments = nlohmann::json::object();
  if (auto text = args.get("args")) {
    arguments = nlohmann::json::parse(*text, nullptr, false);
    if (arguments.is_discarded()) return fail("--args is not one JSON value");
  }
  const app::CommandEntry* entry = app::find_command(name);
  if (entry == nullptr) return fail("unknown command " + name);

  app::CommandAnswer answer = err(std::string());
  {
    BridgeHost host(args, std::make_shared<app::NullEventSink>());
    app::CommandCall call(name, std::move(arguments), host.context());
    answer = entry->runs == app::CommandRuns::main
                 ? app::run_main_command(*entry, std::move(call))
                 : host.runtime().block_on(app::run_command(*entry, std::move(call)));
  }
  if (!answer) return fail(answer.error());
  std::printf("%s\n", answer->text().c_str());
  return 0;
}

const HarnessCommand kCommand("command",
                              "command NAME [--args JSON] [--default-gateway URL] "
                              "[--runtime-dir DIR]",
                              run_command_once);

}  // namespace
}  // namespace velmor::harness

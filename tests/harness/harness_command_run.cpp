// velmor-harness command NAME [--args JSON] [--default-gateway URL] [--runtime-dir DIR]
// [--save-as PATH | --save-cancel]: one
// page command through the dispatcher and its wrapper, in a process of its own with its own bridge
// manager (a listener runs only if the command starts one). Prints the answer as one compact JSON
// line, or the error text on stderr with exit 1.

#include <cstdio>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "harness_bridge_host.hpp"
#include "harness_command.hpp"
#include "velmor/app/shell/command_dispatcher.hpp"
#include "velmor/base/strict_json.hpp"

namespace velmor::harness {
namespace {

int run_command_once(const Args& args) {
  if (args.positional.empty()) return fail("usage: command NAME [--args JSON]");
  const std::string& name = args.positional[0];
  // Read into wiped memory: the arguments may carry passwords and PINs.
  SecretJson arguments = SecretJson::object();
  app::ArgumentText argument_text{SecretString(std::string_view("{}")), ""};
  if (auto text = args.get("args")) {
    auto parsed = parse_secret_json(*text, "read --args");
    if (!parsed) return fail("--args is not one JSON value");
    arguments = std::move(*parsed);
    argument_text.text = SecretString(*text);
  }
  app::CommandAnswer answer = err(std::string());
  {
    BridgeHost host(args, std::make_shared<app::NullEventSink>());
    // No main loop here: the answer is taken on the thread that delivers it.
    std::promise<app::CommandAnswer> answered;
    const app::CommandDispatcher dispatcher(
        host.runtime(), [](std::function<void()> fn) { fn(); }, host.context());
    if (!dispatcher.dispatch_invoke(
            name, std::move(arguments), std::move(argument_text),
            [&answered](app::CommandAnswer a) { answered.set_value(std::move(a)); })) {
      return fail(app::command_not_found_text(name));
    }
    answer = answered.get_future().get();
  }
  if (!answer) return fail(answer.error());
  std::printf("%s\n", answer->text().c_str());
  return 0;
}

const HarnessCommand kCommand("command",
                              "command NAME [--args JSON] [--default-gateway URL] "
                              "[--runtime-dir DIR] [--save-as PATH | --save-cancel]",
                              run_command_once);

}  // namespace
}  // namespace velmor::harness

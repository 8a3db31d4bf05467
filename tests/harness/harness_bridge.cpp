// velmor-harness bridge-serve: what the program's setup hook runs for the bridge (the manager
// and `start_bridge_task`) on the real listener, under $HOME, for the stored sign-in. Page
// events come out on stdout one JSON line each, preceded after every successful listener start
// by the endpoint's line; page commands come in on stdin and go through the dispatcher. With
// --heartbeat the presence heartbeat loop runs as well.
//
// velmor-harness route-id NAME: the application's route id for the stored sign-in.

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "harness_bridge_host.hpp"
#include "harness_command.hpp"
#include "harness_listener_json.hpp"
#include "velmor/app/routing/program_switchboard_secret.hpp"
#include "velmor/app/shell/command_dispatcher.hpp"
#include "velmor/app/shell/presence_heartbeat.hpp"
#include "velmor/app/updater/update_reconciliation.hpp"
#include "velmor/base/strict_json.hpp"
#include "velmor/core/build_info.hpp"
#include "velmor/core/routing/route_id.hpp"

namespace velmor::harness {
namespace {

// Lines from the run time's threads and the input loop, one whole line at a time.
class LineOut {
 public:
  void print(const std::string& line) {
    std::lock_guard<std::mutex> held(mutex_);
    std::cout << line << std::endl;
  }

 private:
  std::mutex mutex_;
};

class PrintingEvents final : public app::EventSink {
 public:
  explicit PrintingEvents(LineOut& out) : out_(out) {}

  // Set once the manager exists; read only while a listener start runs.
  void watch(std::weak_ptr<app::BridgeManager> manager) { manager_ = std::move(manager); }

  void emit(std::string_view name, const nlohmann::ordered_json& payload) noexcept override {
    try {
      if (name == app::kBridgeStartedEvent) {
        // The start sends its event while it holds the listener's lock, with the new
        // handle already in place.
        if (auto manager = manager_.lock(); manager && manager->listener) {
          out_.print(nlohmann::json{{"socket", manager->listener->socket_path().string()},
                                    {"pipe_name", manager->listener->pipe_name()}}
                         .dump());
        }
      }
      nlohmann::ordered_json line;
      line["event"] = name;
      line["payload"] = payload;
      out_.print(line.dump());
    } catch (...) {
      // An event that cannot be printed is dropped, as the page's would be.
    }
  }

 private:
  LineOut& out_;
  std::weak_ptr<app::BridgeManager> manager_;
};

std::string answer_line(const std::string& id, const app::CommandAnswer& answer) {
  const std::string id_json = nlohmann::json(id).dump();
  if (answer) return "{\"id\":" + id_json + ",\"ok\":true,\"result\":" + answer->text() + "}";
  nlohmann::ordered_json line;
  line["id"] = id;
  line["ok"] = false;
  line["error"] = answer.error();
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// `command ID NAME [ARGS]`: handed to the dispatcher without waiting for earlier ones. The
// harness has no main loop: answers are printed on the thread that delivers them.
void start_command(const app::CommandDispatcher& dispatcher, LineOut& out,
                   const std::string& rest) {
  std::istringstream words(rest);
  std::string id;
  std::string name;
  words >> id >> name;
  std::string args_text;
  std::getline(words, args_text);
  // Read into wiped memory: the arguments may carry passwords and PINs.
  SecretJson args = SecretJson::object();
  app::ArgumentText text{SecretString(std::string_view("{}")), ""};
  if (args_text.find_first_not_of(" \t") != std::string::npos) {
    text.text = SecretString(args_text);
    auto parsed = parse_secret_json(args_text, "read arguments");
    if (!parsed) {
      out.print(answer_line(id, err(std::string("arguments are not one JSON value"))));
      return;
    }
    args = std::move(*parsed);
  }
  wipe_plain_string(args_text);
  auto print = [id, &out](app::CommandAnswer answer) { out.print(answer_line(id, answer)); };
  if (!dispatcher.dispatch_invoke(name, std::move(args), std::move(text), print)) {
    out.print(answer_line(id, err(app::command_not_found_text(name))));
  }
}

// The application's launch task: the journal reconciled, then the check and the download let go.
// Its line is printed only where the updater is asked for (--install-root), so that the bridge's
// own runs keep their output as it was.
asio::awaitable<void> reconcile_at_launch(std::shared_ptr<app::SecureUpdaterState> state,
                                          LineOut& out, bool print) {
  // Named, not a temporary: g++ 12 destroys a closure made inside a co_await twice.
  auto job = [state] {
    app::run_launch_reconciliation(*state, std::string(installed_version()));
    return true;
  };
  co_await run_blocking(std::move(job));
  if (print) out.print(R"({"event":"reconciled"})");
}

int bridge_serve(const Args& args) {
  LineOut out;
  auto events = std::make_shared<PrintingEvents>(out);
  auto restart = [&out] {
    nlohmann::ordered_json line;
    line["event"] = "restart";
    line["argv"] = own_arguments();
    out.print(line.dump());
    std::_Exit(0);
  };
  BridgeHost host(args, events, restart);
  events->watch(host.manager());
  host.runtime().spawn(
      reconcile_at_launch(host.updater(), out, args.get("install-root").has_value()));
  host.runtime().spawn(app::start_bridge_task(events, host.manager()));
  if (args.flag("heartbeat")) {
    host.runtime().spawn(app::heartbeat_loop(app::process_presence_heartbeat()));
  }
  const app::CommandDispatcher dispatcher(
      host.runtime(), [](std::function<void()> fn) { fn(); }, host.context());

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "stop") break;
    if (line == "status") {
      auto snapshot = host.runtime().block_on(app::bridge_listener_snapshot(host.manager()));
      out.print(listener_status_json(snapshot).dump());
    } else if (line.rfind("command ", 0) == 0) {
      start_command(dispatcher, out, line.substr(8));
    }
  }
  return 0;  // the host's end cancels what runs and stops the listener
}

int route_id(const Args& args) {
  if (args.positional.empty()) return fail("usage: route-id NAME");
  auto id = provider_route_id(args.positional[0], app::program_switchboard_secret());
  if (!id) return fail(id.error().message());
  std::cout << *id << std::endl;
  return 0;
}

const HarnessCommand kBridgeServe(
    "bridge-serve",
    "bridge-serve [--runtime-dir DIR] [--request-timeout-ms N] [--http-timeout-ms N] "
    "[--default-gateway URL] [--heartbeat] [--origins TEXT] [--public-key B64] [--ca-file PEM] "
    "[--install-root DIR]   (stdin: command ID NAME [ARGS] | status | stop)",
    bridge_serve);
const HarnessCommand kRouteId("route-id", "route-id NAME", route_id);

}  // namespace
}  // namespace velmor::harness

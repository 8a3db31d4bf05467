#include "velmor/app/shell/setup_steps.hpp"

// g++ 12 at -O2 mistakes Asio's coroutine-frame operator new/delete pair for a mismatch in
// this file's coroutines (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "velmor/app/bridge/bridge_manager.hpp"
#include "velmor/app/bridge/event_sink.hpp"
#include "velmor/app/shell/application.hpp"
#include "velmor/app/shell/presence_heartbeat.hpp"
#include "velmor/app/shell/web_view_event_sink.hpp"

namespace velmor::app {

SetupSteps program_setup_steps() {
  SetupSteps steps;
  // The updater state and the launch reconciliation join here as their parts of the program
  // land.
  steps.spawn_heartbeat = [](Application& app) {
    app.runtime().spawn(heartbeat_loop(process_presence_heartbeat()));
  };
  steps.register_bridge_manager = [](Application& app) {
    std::shared_ptr<BridgeManager> manager = new_bridge_manager();
    app.state().manage(manager);
    // The listener goes before the process ends or replaces itself.
    app.add_exit_step([&app, manager] { app.runtime().block_on(stop_bridge_listener(manager)); });
  };
  steps.spawn_bridge_start = [](Application& app) {
    auto manager = app.state().try_get<BridgeManager>();
    if (manager == nullptr) return;
    std::shared_ptr<EventSink> events = app.state().try_get<WebViewEventSink>();
    if (events == nullptr) events = std::make_shared<NullEventSink>();
    app.runtime().spawn(start_bridge_task(std::move(events), std::move(manager)));
  };
  return steps;
}

}  // namespace velmor::app

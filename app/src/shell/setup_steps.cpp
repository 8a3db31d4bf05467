#include "velmor/app/shell/setup_steps.hpp"

// g++ 12 at -O2 mistakes Asio's coroutine-frame operator new/delete pair for a mismatch in
// this file's coroutines (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "velmor/app/bridge/bridge_manager.hpp"
#include "velmor/app/bridge/event_sink.hpp"
#include "velmor/app/shell/application.hpp"

namespace velmor::app {

SetupSteps program_setup_steps() {
  SetupSteps steps;
  // The updater state, the presence heartbeat and the launch reconciliation join here as
  // their parts of the program land.
  steps.register_bridge_manager = [](Application& app) {
    std::shared_ptr<BridgeManager> manager = new_bridge_manager();
    app.state().manage(manager);
    // The listener goes before the process ends or replaces itself.
    app.add_exit_step([&app, manager] { app.runtime().block_on(stop_bridge_listener(manager)); });
  };
  steps.spawn_bridge_start = [](Application& app) {
    auto manager = app.state().try_get<BridgeManager>();
    if (manager == nullptr) return;
    // Page events reach nobody until the page's event channel is in place.
    app.runtime().spawn(start_bridge_task(std::make_shared<NullEventSink>(), std::move(manager)));
  };
  return steps;
}

}  // namespace velmor::app

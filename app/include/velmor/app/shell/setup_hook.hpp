#pragma once
// The setup hook: run once on the main thread when the event loop is ready. It builds the tray
// with its two-item menu, shows the main window unless the program started at login
// (`--background`), makes a close of the main window hide it, registers the managed state,
// starts the background tasks and checks the installed adapter executable.

#include <functional>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"

namespace velmor::app {

class Application;

// The steps of other parts of the program that the hook runs at their place in its order.
// An empty step is skipped.
struct SetupSteps {
  std::function<void(Application&)> register_updater_state;       // a fresh SecureUpdaterState
  std::function<void(Application&)> spawn_heartbeat;              // on the run time
  std::function<void(Application&)> spawn_launch_reconciliation;  // on the blocking pool
  std::function<void(Application&)> register_bridge_manager;      // new_bridge_manager, shared
  std::function<void(Application&)> spawn_bridge_start;           // start_bridge_task
  // The page's bridge-status check, run by the program itself while no page exists.
  std::function<void(Application&)> check_bridge;
};

// Fails only when a tray menu item or the tray menu cannot be created.
Status<> run_setup(Application& app, const SetupSteps& steps);

}  // namespace velmor::app

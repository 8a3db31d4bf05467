#include "velmor/app/shell/setup_steps.hpp"

#include "velmor/app/shell/application.hpp"
#include "velmor/app/shell/presence_heartbeat.hpp"

namespace velmor::app {

SetupSteps program_setup_steps() {
  // The updater state, the launch reconciliation and the bridge start join here as their parts
  // of the program land.
  SetupSteps steps;
  steps.spawn_heartbeat = [](Application& app) {
    app.runtime().spawn(heartbeat_loop(process_presence_heartbeat()));
  };
  return steps;
}

}  // namespace velmor::app

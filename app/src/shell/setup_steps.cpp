#include "velmor/app/shell/setup_steps.hpp"

namespace velmor::app {

SetupSteps program_setup_steps() {
  // The updater state, the presence heartbeat, the launch reconciliation and the bridge start
  // join here as their parts of the program land.
  return {};
}

}  // namespace velmor::app

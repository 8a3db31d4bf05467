#pragma once
// The steps of other parts of the program that the setup hook runs (managed state and
// background tasks), as this build of the program has them.

#include "velmor/app/shell/setup_hook.hpp"

namespace velmor::app {

SetupSteps program_setup_steps();

}  // namespace velmor::app

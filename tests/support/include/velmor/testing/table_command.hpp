#pragma once
// A page command run as the dispatcher starts it: looked up in the command table by the call's
// name, then its wrapper and body on a run time of the test's.

#include "velmor/app/commands/command_table.hpp"
#include "velmor/core/async/runtime.hpp"

namespace velmor::testing {

// The answer of the table's entry named like `call`, run on `runtime`. A name the table lacks
// fails the test and answers "no entry".
app::CommandAnswer run_table_command(Runtime& runtime, app::CommandCall call);

}  // namespace velmor::testing

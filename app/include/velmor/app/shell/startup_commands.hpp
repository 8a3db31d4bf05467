#pragma once
// The two launch-at-login commands of the page. Both answer at once on the main thread; a
// failure of the entry answers its text.

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/platform/autostart.hpp"

namespace velmor::app {

// Whether the start-at-login entry is in place.
Result<bool> client_startup_enabled(platform::Autostart& autostart);
// Creates or removes the entry (removing an absent one is success), then answers the state
// read back, so that a change the system ignored shows as the old state.
Result<bool> client_set_startup(platform::Autostart& autostart, bool enabled);

// The program's launch-at-login entry: the running executable with `--background`.
Result<std::unique_ptr<platform::Autostart>> program_autostart();

}  // namespace velmor::app

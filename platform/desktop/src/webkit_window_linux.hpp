#pragma once

#include <memory>

#include "velmor/platform/app_window.hpp"

namespace velmor::platform::desktop {

// A hidden GTK window holding a WebKit web view, on an ephemeral web context.
Result<std::unique_ptr<AppWindow>> make_webkit_window(WindowOptions options);

}  // namespace velmor::platform::desktop

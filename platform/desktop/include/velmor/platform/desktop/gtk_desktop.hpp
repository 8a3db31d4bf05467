#pragma once
// The desktop toolkit on Linux: GTK 3 for the main loop and the window, WebKitGTK 4.1 for the
// web view, libayatana-appindicator3 for the tray icon.

#include <memory>

#include "velmor/platform/desktop.hpp"

namespace velmor::platform::desktop {

std::unique_ptr<Desktop> make_gtk_desktop();

}  // namespace velmor::platform::desktop

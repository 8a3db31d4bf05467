#pragma once
// The desktop and the save dialog of the system the program is built for: GTK's on Linux
// (gtk_desktop.hpp, gtk_save_dialog.hpp), Win32's on Windows (a message loop and the tray, no
// window; IFileSaveDialog).

#include <memory>

#include "velmor/platform/desktop.hpp"
#include "velmor/platform/save_dialog.hpp"

namespace velmor::platform::desktop {

std::unique_ptr<Desktop> make_system_desktop();
std::unique_ptr<SaveDialog> make_system_save_dialog();

}  // namespace velmor::platform::desktop

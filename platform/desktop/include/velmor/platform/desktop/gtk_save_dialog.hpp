#pragma once
// The save dialog on Linux: GtkFileChooserNative, which is the desktop portal's dialog where a
// portal runs and GTK's own otherwise.

#include <memory>

#include "velmor/platform/save_dialog.hpp"

namespace velmor::platform::desktop {

std::unique_ptr<SaveDialog> make_gtk_save_dialog();

}  // namespace velmor::platform::desktop

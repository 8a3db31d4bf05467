#pragma once
// The save dialog on Windows (IFileSaveDialog), its settings apart so that they can be read back.
// Only `_win.cpp` files include this header.

#include <windows.h>
// After windows.h.
#include <shobjidl.h>

#include "velmor/platform/save_dialog.hpp"

namespace velmor::platform::desktop {

// Gives `dialog` the title, the one file type (its pattern's extension as the default
// extension, so a name typed without one gets it), the proposed name and, when set, the folder;
// no other option is changed. The first failing call's result, or S_OK.
HRESULT configure_save_dialog(IFileSaveDialog& dialog, const SaveDialogOptions& options);

}  // namespace velmor::platform::desktop

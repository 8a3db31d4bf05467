#pragma once
// How a command body reaches the save dialog of the exports: the dialog itself and the way to
// the main thread it is shown on. The commands carry it; the exports use it.

#include <functional>
#include <memory>

#include "velmor/platform/save_dialog.hpp"

namespace velmor::app {

// The dialog (none: no file is ever chosen) and the poster that runs a step on the main thread
// (none: the dialog is asked on the calling thread, as in the harness, which has no main loop).
struct ExportSaveDialog {
  std::shared_ptr<platform::SaveDialog> dialog;
  std::function<void(std::function<void()>)> main_thread;
};

}  // namespace velmor::app

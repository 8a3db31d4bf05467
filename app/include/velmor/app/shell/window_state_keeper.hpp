#pragma once
// Keeps ".window-state.json" for the program's windows: read before a window is shown and
// applied to it (never its visibility; positions not under Wayland), recorded on every change
// of the window, saved atomically a short while after the last change and once more at exit.

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "velmor/platform/desktop.hpp"
#include "velmor/platform/window_state.hpp"

namespace velmor::app {

class WindowStateKeeper {
 public:
  WindowStateKeeper(platform::Desktop& desktop, std::filesystem::path file,
                    std::chrono::milliseconds debounce = std::chrono::milliseconds(300));

  // Applies the saved record of the window, if any, and follows its changes from now on. The
  // window must outlive the keeper.
  void restore_and_track(platform::AppWindow& window);
  // Records every tracked window's current state and writes the file now.
  void save_now();

  const std::filesystem::path& file() const { return file_; }

 private:
  void changed(platform::AppWindow& window);

  platform::Desktop& desktop_;
  std::filesystem::path file_;
  std::chrono::milliseconds debounce_;
  platform::WindowStates states_;
  std::vector<platform::AppWindow*> windows_;
  std::shared_ptr<void> pending_save_;
};

}  // namespace velmor::app

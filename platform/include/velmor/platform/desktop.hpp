#pragma once
// The desktop toolkit as the shell sees it: the display, the main loop, windows and the tray.
// One implementation per toolkit (GTK 3 and WebKitGTK on Linux, Win32 on Windows, in
// velmor-platform-desktop). Every call but `post` runs on the main thread.

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/platform/app_window.hpp"
#include "velmor/platform/tray_icon.hpp"

namespace velmor::platform {

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Connects to the display; the error names why it could not.
  virtual Status<> open_display() = 0;
  // Whether this desktop makes the program's window. The Windows build has no web view, so its
  // desktop has only the loop and the tray.
  virtual bool has_windows() const { return true; }
  // A hidden window.
  virtual Result<std::unique_ptr<AppWindow>> create_window(WindowOptions options) = 0;
  virtual Result<std::unique_ptr<TrayMenu>> create_tray_menu(std::vector<TrayMenuItem> items) = 0;
  virtual Result<std::unique_ptr<TrayIcon>> create_tray_icon(TrayIconOptions options,
                                                             std::unique_ptr<TrayMenu> menu) = 0;

  // Runs the main loop until `quit`; returns the code given to it.
  virtual int run() = 0;
  // Asks the loop to end with `code`; false when no loop runs to take the request.
  virtual bool quit(int code) = 0;
  // Runs `fn` on the main thread soon; may be called from any thread.
  virtual void post(std::function<void()> fn) = 0;
  // Runs `fn` on the main thread once after `delay`; the returned handle cancels when dropped.
  virtual std::shared_ptr<void> start_timer(std::chrono::milliseconds delay,
                                            std::function<void()> fn) = 0;
  // Calls `fn` on the main thread whenever `fd` is readable, until the handle is dropped.
  virtual std::shared_ptr<void> watch_readable(int fd, std::function<void()> fn) = 0;
};

}  // namespace velmor::platform

/*
 * Carries out what the tray menu, a close request and a plain focus request mean for the main
 * window. Showing goes through one shared helper, which looks the window up by its label on each
 * call, so no window pointer is kept.
 */
#include "velmor/app/shell/main_window_actions.hpp"

#include "velmor/app/shell/application.hpp"
#include "velmor/app/shell/shell_constants.hpp"

namespace velmor::app {
namespace {

void bring_forward(Application& app) {
  platform::AppWindow* window = app.window(shell_constants::kMainWindowLabel);
  // When the desktop does have windows but the main one is absent, the request ends here without a
  // notice.
  if (window == nullptr) {
    // A build without a window says so where the user asked for it: at the tray icon.
    if (platform::TrayIcon* tray = app.tray(); tray != nullptr && !app.desktop().has_windows()) {
      tray->notify(std::string(shell_constants::kNoWindowTitle),
                   std::string(shell_constants::kNoWindowNotice));
    }
    return;
  }
  window->show();
  window->unminimize();
  window->focus();
}

}  // namespace

void handle_tray_menu(Application& app, std::string_view item_id) {
  if (item_id == shell_constants::kTrayShowItemId) {
    bring_forward(app);
  } else if (item_id == shell_constants::kTrayQuitItemId) {
    app.exit(0);
  }
}

// A close request only hides the window and returns true; other events are left alone and return
// false.
bool hide_main_window_on_close(platform::AppWindow& window, platform::WindowEvent event) {
  if (event != platform::WindowEvent::close_requested) return false;
  window.hide();
  return true;
}

void focus_main_window(Application& app, const std::vector<std::string>&, const std::string&) {
  bring_forward(app);
}

}  // namespace velmor::app

#pragma once
// What the tray menu, a second launch and a close request do with the main window. All run on
// the main thread; failures of the window calls are dropped.

#include <string>
#include <string_view>
#include <vector>

#include "velmor/platform/app_window.hpp"

namespace velmor::app {

class Application;

// `show`: the main window shown, restored and focused. `quit`: the program ends with 0. Other
// ids are ignored.
void handle_tray_menu(Application& app, std::string_view item_id);

// The close handler of the main window: a close request hides the window instead (true: the
// close is cancelled). Every other event is ignored.
bool hide_main_window_on_close(platform::AppWindow& window, platform::WindowEvent event);

// The single-instance callback: the main window shown, restored and focused. The second
// launch's arguments and working folder are not used.
void focus_main_window(Application& app, const std::vector<std::string>& arguments,
                       const std::string& working_dir);

}  // namespace velmor::app

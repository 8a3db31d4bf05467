#include "velmor/app/shell/setup_hook.hpp"

#include "velmor/app/shell/adapter_verification.hpp"
#include "velmor/app/shell/application.hpp"
#include "velmor/app/shell/launch_arguments.hpp"
#include "velmor/app/shell/main_window_actions.hpp"
#include "velmor/app/shell/product_logo.hpp"
#include "velmor/app/shell/shell_constants.hpp"
#include "velmor/app/status/verified_adapter_path.hpp"
#include "velmor/core/constants.hpp"
#include "velmor/platform/single_instance.hpp"

namespace velmor::app {
namespace {

void run_step(const std::function<void(Application&)>& step, Application& app) {
  if (step) step(app);
}

// A private folder for the tray host to read the icon from; none leaves the tray without one.
std::filesystem::path tray_icon_folder() {
  auto dir = platform::single_instance_dir(std::string(shell_constants::kAppIdentifier));
  return dir ? *dir : std::filesystem::path();
}

}  // namespace

Status<> run_setup(Application& app, const SetupSteps& steps) {
  // The tray menu; a failure here is the hook's failure.
  auto menu = app.desktop().create_tray_menu({
      {std::string(shell_constants::kTrayShowItemId),
       std::string(shell_constants::kTrayShowItemText)},
      {std::string(shell_constants::kTrayQuitItemId),
       std::string(shell_constants::kTrayQuitItemText)},
  });
  if (!menu) return err(std::move(menu).error());

  // The tray icon; without one the program runs on without a tray icon.
  platform::TrayIconOptions tray;
  tray.id = shell_constants::kTrayId;
  tray.tooltip = shell_constants::kTrayTooltip;
  tray.icon_png = app.context().default_window_icon;
  tray.icon_folder = tray_icon_folder();
  tray.on_item = [&app](std::string_view id) { handle_tray_menu(app, id); };
  if (auto icon = app.desktop().create_tray_icon(std::move(tray), std::move(*menu))) {
    app.set_tray(std::move(*icon));
  }

  // Whether the program was started to run in the background.
  const bool background = started_in_background(app.arguments());

  // The main window hides on close, and shows unless started in the background.
  if (platform::AppWindow* window = app.window(shell_constants::kMainWindowLabel)) {
    window->add_event_handler([window](platform::WindowEvent event) {
      return hide_main_window_on_close(*window, event);
    });
    if (!background) {
      window->show();
      window->focus();
    }
  }

  // The updater state, the presence heartbeat and the launch reconciliation.
  run_step(steps.register_updater_state, app);
  run_step(steps.spawn_heartbeat, app);
  run_step(steps.spawn_launch_reconciliation, app);

  // The adapter executable, verified once for the status to read.
  verified_adapter_path().set(verify_adapter_executable(installed_adapter_locations()));

  // The bridge manager, and the bridge's start.
  run_step(steps.register_bridge_manager, app);
  run_step(steps.spawn_bridge_start, app);

  // The main window without the system's decorations (the page draws its title bar), with the
  // product icon.
  if (platform::AppWindow* window = app.window(shell_constants::kMainWindowLabel)) {
    window->set_decorated(false);
    window->set_icon_png(product_logo_png());
  }
  return {};
}

}  // namespace velmor::app

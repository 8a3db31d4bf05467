/*
 * Declares how the Linux tray is made: a menu first, then the icon that takes the menu over and
 * shows it.
 */
#pragma once

#include <memory>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/platform/tray_icon.hpp"

namespace velmor::platform::desktop {

Result<std::unique_ptr<TrayMenu>> make_tray_menu(std::vector<TrayMenuItem> items);
Result<std::unique_ptr<TrayIcon>> make_tray_icon(TrayIconOptions options,
                                                 std::unique_ptr<TrayMenu> menu);

}  // namespace velmor::platform::desktop

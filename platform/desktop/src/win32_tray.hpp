#pragma once
// The tray on Windows: a notification-area icon (Shell_NotifyIconW) with its popup menu, owned by
// a hidden window of its own that takes the icon's clicks and the menu's commands. The window's
// class is `kTrayWindowClass` and its title the tray's id; a menu item's command id is its
// position plus one, so the first item is command 1. Only `_win.cpp` files include this header.

#include <windows.h>

#include <memory>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/platform/tray_icon.hpp"

namespace velmor::platform::desktop {

inline constexpr wchar_t kTrayWindowClass[] = L"VelmorixTrayWindow";

Result<std::unique_ptr<TrayMenu>> make_win32_tray_menu(std::vector<TrayMenuItem> items);
Result<std::unique_ptr<TrayIcon>> make_win32_tray_icon(TrayIconOptions options,
                                                       std::unique_ptr<TrayMenu> menu);

// The menu's handle, for reading it back.
HMENU win32_tray_menu_handle(const TrayMenu& menu);

}  // namespace velmor::platform::desktop

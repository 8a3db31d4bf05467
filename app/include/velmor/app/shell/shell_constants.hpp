#pragma once
// The desktop program's own names: its identity, main window, tray, configuration files, the
// adapter it looks for beside itself, and the page it shows (scheme, entry, message handler and
// security policy). Only the shell uses them; none of them reaches the service or the adapter.

#include <string_view>

namespace velmor::app::shell_constants {

// Identity and main window.
inline constexpr std::string_view kProductName = "Velmorix";
inline constexpr std::string_view kAppIdentifier = "com.kaldrith.velmor";
inline constexpr std::string_view kPackageName = "velmor-app";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kBackgroundArgument = "--background";
inline constexpr std::string_view kWindowStateFileName = ".window-state.json";

// The tray icon and its menu.
inline constexpr std::string_view kTrayId = "velmor-background";
inline constexpr std::string_view kTrayTooltip = "Velmorix \u2014 memory continuity";
inline constexpr std::string_view kTrayShowItemId = "show";
inline constexpr std::string_view kTrayShowItemText = "Open Velmorix";
inline constexpr std::string_view kTrayQuitItemId = "quit";
inline constexpr std::string_view kTrayQuitItemText = "Quit Velmorix";

// The adapter executable, looked for in the resource folder beside the program (with the
// system's executable suffix, platform::executable_suffix()).
inline constexpr std::string_view kAdapterExecutableName = "velmor-client";
// What a build without a window (the Windows build: no web view) says when the window is asked
// for: at a start without `--background`, and at the tray's "Open Velmorix" or a second start.
inline constexpr std::string_view kNoWindowTitle = "Velmorix runs in the background";
inline constexpr std::string_view kNoWindowNotice =
    "This build of Velmorix has no window; it runs in the background with its tray icon, and "
    "assistants on this computer reach your vaults through it.";
inline constexpr std::string_view kResourceFolderName = "resources";

// The page: its custom scheme and entry, its policy and the script message handler.
inline constexpr std::string_view kPageScheme = "velmor";
inline constexpr std::string_view kPageEntryUri = "velmor://app/index.html";
inline constexpr std::string_view kPageMessageHandler = "velmor";
// The overlay of an open dialog of the page, as a CSS selector written as a JSON string.
inline constexpr std::string_view kPageDialogSelectorJson = "\".modal-overlay\"";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self'; connect-src 'none'";

}  // namespace velmor::app::shell_constants

#pragma once
// The program's entry: assembles the desktop application on the toolkit and runs its event
// loop until the application exits.
//
// In this order: the launch-at-login entry (started with `--background`), the single instance
// (a second start hands its arguments to the first, which brings its window forward, and ends
// with 0 before it opens the display), the window state (".window-state.json"), the page's
// handlers, then the application context, built once on a thread with an 8 MiB stack; then the
// display, the hidden main window with its saved state, and the loop, whose first idle runs the
// setup hook. The page loads when the window is first shown (PageKeeper); until then, and after
// the keeper has released it, the setup's bridge check runs on the page's rhythm.
//
// Start-up ends the process in three ways: a context that cannot be built prints one line and
// exits 101; a context thread that cannot be made, or an application that cannot be built (no
// display, say), aborts after "error while running Velmor: " and the error.

#include <functional>

#include "velmor/app/shell/application.hpp"
#include "velmor/app/shell/setup_hook.hpp"
#include "velmor/platform/desktop.hpp"

namespace velmor::app {

struct DesktopAppOptions {
  SetupSteps setup;
  // Serves the page's custom scheme; the built-in placeholder document when empty.
  platform::SchemeHandler serve_page;
  // Opens the page's command channel once the application exists; until then, or when empty,
  // every message is refused.
  std::function<platform::ScriptMessageHandler(Application&)> open_page_channel;
  // Where the page may navigate; everything is allowed when empty.
  platform::NavigationPolicy navigation_policy;
};

// Returns the exit code of the event loop.
int run_desktop_app(int argc, char** argv, platform::Desktop& desktop,
                    const DesktopAppOptions& options);

}  // namespace velmor::app

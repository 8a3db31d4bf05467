// Velmorix desktop client.
#include <cstdio>

#include "velmor/app/export/save_export_file.hpp"
#include "velmor/app/shell/desktop_app.hpp"
#include "velmor/app/shell/page_channel.hpp"
#include "velmor/app/shell/page_window.hpp"
#include "velmor/app/shell/setup_steps.hpp"
#include "velmor/app/shell/test_hooks.hpp"
#include "velmor/app/support/bug_report_queue.hpp"
#include "velmor/page/embedded_page.hpp"
#include "velmor/platform/core_dumps.hpp"
#include "velmor/platform/desktop/system_desktop.hpp"

// Installs the save dialog and the report flush, fills the options and then stays in
// run_desktop_app, whose result is the exit code.
int main(int argc, char** argv) {
  // Before anything reads a secret: a crash leaves no core file holding the session.
  if (!velmor::app::test_keeps_core_dumps()) {
    // A failure is only printed, and the start goes on.
    if (auto forbidden = velmor::platform::forbid_core_dumps(); !forbidden) {
      std::fprintf(stderr, "could not keep core files off: %s\n",
                   forbidden.error().message().c_str());
    }
  }
  // Owned here and lent by reference, so it must outlive run_desktop_app, as must the options,
  // which callbacks in there capture by reference.
  auto desktop = velmor::platform::desktop::make_system_desktop();
  velmor::app::install_export_save_dialog(velmor::platform::desktop::make_system_save_dialog());
  velmor::app::install_bug_report_queue_flush(velmor::app::make_bug_report_queue_flush());
  velmor::app::DesktopAppOptions options;
  options.setup = velmor::app::program_setup_steps();
  // Without this handler the window would serve the placeholder page.
  options.serve_page = [](std::string_view uri) {
    return velmor::app::serve_page_scheme(velmor::page::embedded_page_assets(), uri);
  };
  options.navigation_policy = velmor::app::page_navigation_policy;
  // Called only once the window and the application exist; page messages arriving earlier are
  // answered with an error.
  options.open_page_channel = velmor::app::open_page_channel;
  return velmor::app::run_desktop_app(argc, argv, *desktop, options);
}

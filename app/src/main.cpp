// Velmorix desktop client.
#include "velmor/app/shell/desktop_app.hpp"
#include "velmor/app/shell/setup_steps.hpp"
#include "velmor/platform/desktop/gtk_desktop.hpp"

int main(int argc, char** argv) {
  auto desktop = velmor::platform::desktop::make_gtk_desktop();
  velmor::app::DesktopAppOptions options;
  options.setup = velmor::app::program_setup_steps();
  return velmor::app::run_desktop_app(argc, argv, *desktop, options);
}

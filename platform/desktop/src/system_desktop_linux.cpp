/*
 * Binds the system-neutral factories to the GTK ones for Linux builds, passing on whatever those
 * return with no state kept.
 */
#include "velmor/platform/desktop/gtk_desktop.hpp"
#include "velmor/platform/desktop/gtk_save_dialog.hpp"
#include "velmor/platform/desktop/system_desktop.hpp"

namespace velmor::platform::desktop {

std::unique_ptr<Desktop> make_system_desktop() {
  return make_gtk_desktop();
}

std::unique_ptr<SaveDialog> make_system_save_dialog() {
  return make_gtk_save_dialog();
}

}  // namespace velmor::platform::desktop

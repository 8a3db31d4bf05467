#include <gtk/gtk.h>

#include "velmor/platform/desktop/gtk_save_dialog.hpp"

namespace velmor::platform::desktop {
namespace {

class GtkSaveDialog final : public SaveDialog {
 public:
  std::optional<std::filesystem::path> choose(const SaveDialogOptions& options) override {
    // Without a display GTK cannot show anything; that is no file, like a cancel.
    if (gdk_display_get_default() == nullptr) return std::nullopt;
    // No parent window; without a start folder the dialog opens where the system chooses.
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        options.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    if (dialog == nullptr) return std::nullopt;
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, options.filter_name.c_str());
    gtk_file_filter_add_pattern(filter, options.filter_pattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    if (!options.folder.empty()) {
      (void)gtk_file_chooser_set_current_folder(chooser, options.folder.c_str());
    }
    gtk_file_chooser_set_current_name(chooser, options.default_name.c_str());
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);

    std::optional<std::filesystem::path> chosen;
    // Runs a loop of its own until the user answers; the program's other sources keep running.
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
        chosen = std::filesystem::path(name);
        g_free(name);
      }
    }
    g_object_unref(dialog);
    return chosen;
  }
};

}  // namespace

std::unique_ptr<SaveDialog> make_gtk_save_dialog() {
  return std::make_unique<GtkSaveDialog>();
}

}  // namespace velmor::platform::desktop

#pragma once
// The system's file-save dialog, as the exports use it. One implementation per toolkit (GTK 3 in
// velmor-platform-desktop); tests answer it themselves. `choose` runs on the main thread.

#include <filesystem>
#include <optional>
#include <string>

namespace velmor::platform {

struct SaveDialogOptions {
  std::string title;
  // The one file type offered: its name and its pattern ("JSON", "*.json").
  std::string filter_name;
  std::string filter_pattern;
  // The name the dialog proposes.
  std::string default_name;
  // The folder the dialog opens in; empty: where the system chooses.
  std::filesystem::path folder;
};

class SaveDialog {
 public:
  virtual ~SaveDialog() = default;
  // Shows the dialog and waits for the user: the chosen path, or none when the user cancelled
  // or the dialog could not be shown (no display, say). An existing file is replaced only after
  // the user confirmed it.
  virtual std::optional<std::filesystem::path> choose(const SaveDialogOptions& options) = 0;
};

}  // namespace velmor::platform

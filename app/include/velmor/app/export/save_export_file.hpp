#pragma once
// Where the exports meet the user's disk: the save dialog (shown on the main thread while the
// command's pool thread waits), then an atomic write of the finished bytes to the chosen file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "velmor/app/commands/export_save_dialog.hpp"
#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/platform/save_dialog.hpp"

namespace velmor::app {

inline constexpr std::string_view kExportDialogTitle = "Save Velmor export";

// The saved file's full path as display text (ill-formed UTF-8 replaced), or none when the
// dialog was cancelled or could not be shown.
using ExportSaveOutcome = Result<std::optional<std::string>>;

// Asks for a file with `title`, the one type "JSON" (*.json) and `default_name`,
// then writes `bytes` there (write_export_file). A chosen name without an extension gets ".json";
// when a file (or anything else) of the completed name is there, the dialog is shown again with
// that name in that folder, so nothing is replaced that the dialog did not confirm.
ExportSaveOutcome save_export_file(const ExportSaveDialog& save, std::string_view default_name,
                                   std::span<const std::uint8_t> bytes,
                                   std::string_view title = kExportDialogTitle);

// The write alone: a new temporary file in the chosen file's folder (owner-only), the bytes,
// a flush to disk, the move over `chosen` and a flush of the folder. After a failure no
// temporary file is left and a file at `chosen` is unchanged. Fails with "Choose an export
// folder." for a path without a folder, otherwise with the system's text (io_error_text),
// followed by " at path \"…\"" where the temporary file or the folder is concerned.
ExportSaveOutcome write_export_file(const std::filesystem::path& chosen,
                                    std::span<const std::uint8_t> bytes);

// " at path " and `path` quoted as a string literal: backslashes and quotes escaped, control
// characters and bytes of ill-formed UTF-8 written as escapes.
std::string path_suffix(const std::filesystem::path& path);

// The process's save dialog (the program installs the toolkit's at start-up). Returns the
// previous one.
std::shared_ptr<platform::SaveDialog> install_export_save_dialog(
    std::shared_ptr<platform::SaveDialog> dialog);
std::shared_ptr<platform::SaveDialog> installed_export_save_dialog();

}  // namespace velmor::app

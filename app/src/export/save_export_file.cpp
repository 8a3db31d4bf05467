#include "velmor/app/export/save_export_file.hpp"

#include <cstdio>
#include <future>
#include <mutex>

#include "velmor/base/io_error_text.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/platform/path_bytes.hpp"
#include "velmor/platform/temp_file.hpp"

namespace velmor::app {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> ask_for_file(const ExportSaveDialog& save,
                                     const platform::SaveDialogOptions& options) {
  if (!save.dialog) return std::nullopt;
  if (!save.main_thread) return save.dialog->choose(options);
  std::promise<std::optional<fs::path>> promise;
  std::future<std::optional<fs::path>> answer = promise.get_future();
  // The step owns the promise: a step dropped unrun (the loop ending) breaks it, which counts as
  // no file rather than a wait without end.
  save.main_thread([promise = std::make_shared<decltype(promise)>(std::move(promise)),
                    dialog = save.dialog, options]() {
    try {
      promise->set_value(dialog->choose(options));
    } catch (...) {
      promise->set_value(std::nullopt);
    }
  });
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

std::mutex& installed_lock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<platform::SaveDialog>& installed_dialog() {
  static std::shared_ptr<platform::SaveDialog> dialog;
  return dialog;
}

ClientError io_failure(const std::error_code& ec, std::string suffix = {}) {
  return ClientError(ErrorSource::io, ec.value(), io_error_text(ec) + suffix);
}

}  // namespace

std::string path_suffix(const fs::path& path) {
  const std::string text = platform::path_bytes(path);
  std::string out = " at path \"";
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Sequence seq = utf8_sequence_at(text, i);
    if (!seq.valid) {
      for (std::size_t k = 0; k < seq.length; ++k) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(text[i + k]));
        out += hex;
      }
      i += seq.length;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (seq.length == 1) {
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\0':
          out += "\\0";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            char hex[12];
            std::snprintf(hex, sizeof hex, "\\u{%x}", c);
            out += hex;
          } else {
            out += static_cast<char>(c);
          }
      }
    } else {
      out.append(text, i, seq.length);
    }
    i += seq.length;
  }
  out += '"';
  return out;
}

ExportSaveOutcome write_export_file(const fs::path& chosen, std::span<const std::uint8_t> bytes) {
  fs::path folder = chosen.parent_path();
  if (folder.empty() || !chosen.has_filename()) {
    return err(ClientError("Choose an export folder."));
  }
  std::error_code ec;
  if (folder.is_relative()) {
    folder = fs::absolute(folder, ec);
    if (ec) return err(io_failure(ec));
  }
  const fs::path target = folder / chosen.filename();
  auto temp = platform::TempFile::create_naming_failure(folder);
  if (!temp) {
    const auto& failure = temp.error();
    if (failure.error == platform::make_error_code(platform::TempFileErrc::too_many_collisions)) {
      return err(ClientError(failure.error.message() + path_suffix(folder)));
    }
    return err(io_failure(failure.error, path_suffix(failure.tried)));
  }
  // Each failure below drops `temp`, which deletes the temporary file.
  if (auto failed = temp->write_all(bytes))
    return err(io_failure(failed, path_suffix(temp->path())));
  if (auto failed = temp->sync()) return err(io_failure(failed));
  if (auto failed = temp->persist(target)) return err(io_failure(failed));
  // The file is in place; flushing the folder makes its name last through a system crash. A
  // failure here does not undo the save.
  (void)platform::sync_folder(folder);
  return std::optional<std::string>(to_valid_utf8(platform::path_bytes(target)));
}

ExportSaveOutcome save_export_file(const ExportSaveDialog& save, std::string_view default_name,
                                   std::span<const std::uint8_t> bytes, std::string_view title) {
  platform::SaveDialogOptions options;
  options.title = std::string(title);
  options.filter_name = "JSON";
  options.filter_pattern = "*.json";
  options.default_name = std::string(default_name);
  std::optional<fs::path> chosen = ask_for_file(save, options);
  // GTK's dialog adds no default extension; the one file type offered is JSON. The dialog
  // confirmed only the name as typed, so when the completed name is taken it asks again for
  // that name, in that folder, where its own confirmation then covers the very file replaced.
  while (chosen && chosen->has_filename() && !chosen->has_extension()) {
    chosen->replace_extension(".json");
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(*chosen, ec))) break;
    options.default_name = chosen->filename().string();
    options.folder = chosen->parent_path();
    chosen = ask_for_file(save, options);
  }
  if (!chosen) return std::optional<std::string>();
  return write_export_file(*chosen, bytes);
}

std::shared_ptr<platform::SaveDialog> install_export_save_dialog(
    std::shared_ptr<platform::SaveDialog> dialog) {
  std::lock_guard hold(installed_lock());
  std::swap(installed_dialog(), dialog);
  return dialog;
}

std::shared_ptr<platform::SaveDialog> installed_export_save_dialog() {
  std::lock_guard hold(installed_lock());
  return installed_dialog();
}

}  // namespace velmor::app

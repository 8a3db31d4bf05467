#pragma once
// A save dialog for tests: answers with a path set beforehand (or none, a cancel) and records
// what it was asked and on which thread.

#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "velmor/app/export/save_export_file.hpp"

namespace velmor::app {

class SaveDialogStandIn final : public platform::SaveDialog {
 public:
  explicit SaveDialogStandIn(std::optional<std::filesystem::path> answer = std::nullopt)
      : answer_(std::move(answer)) {}

  std::optional<std::filesystem::path> choose(const platform::SaveDialogOptions& options) override {
    std::lock_guard hold(lock_);
    asked_.push_back(options);
    thread_ = std::this_thread::get_id();
    return answer_;
  }

  std::vector<platform::SaveDialogOptions> asked() const {
    std::lock_guard hold(lock_);
    return asked_;
  }
  std::thread::id thread() const {
    std::lock_guard hold(lock_);
    return thread_;
  }

 private:
  std::optional<std::filesystem::path> answer_;
  mutable std::mutex lock_;
  std::vector<platform::SaveDialogOptions> asked_;
  std::thread::id thread_;
};

inline ExportSaveDialog answered_with(std::shared_ptr<SaveDialogStandIn> dialog) {
  return ExportSaveDialog{std::move(dialog), nullptr};
}

// The names in `folder`.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace velmor::app

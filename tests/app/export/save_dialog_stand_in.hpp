#pragma once
// A save dialog for tests: answers with a path set beforehand (or none, a cancel), or with a
// list of answers in turn, and records what it was asked and on which thread.

#include <algorithm>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "velmor/app/export/save_export_file.hpp"

namespace velmor::app {

class SaveDialogStandIn final : public platform::SaveDialog {
 public:
  // `answer` for every dialog.
  explicit SaveDialogStandIn(std::optional<std::filesystem::path> answer = std::nullopt)
      : answer_(std::move(answer)) {}
  // `answers` for the first dialogs, one each; every later dialog is cancelled.
  explicit SaveDialogStandIn(std::deque<std::optional<std::filesystem::path>> answers)
      : answers_(std::move(answers)), in_turn_(true) {}

  std::optional<std::filesystem::path> choose(const platform::SaveDialogOptions& options) override {
    std::lock_guard hold(lock_);
    asked_.push_back(options);
    thread_ = std::this_thread::get_id();
    if (!in_turn_) return answer_;
    if (answers_.empty()) return std::nullopt;
    auto next = std::move(answers_.front());
    answers_.pop_front();
    return next;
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
  std::deque<std::optional<std::filesystem::path>> answers_;
  bool in_turn_ = false;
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

// The exports' save dialog and atomic write, with a stand-in dialog and real folders.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <regex>

#include "save_export_file_fixture.hpp"
#include "velmor/testing/file_mode.hpp"
#include "velmor/testing/replace_error.hpp"

namespace velmor::app {
namespace {

TEST_F(SaveExportFileTest, CancellingGivesNoFileAndLeavesNothing) {
  const auto outcome = save(std::nullopt, "{}");
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_FALSE(outcome->has_value());
  EXPECT_TRUE(names_in(folder.path()).empty());
  const auto asked = dialog->asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "Save Velmor export");
  EXPECT_EQ(asked[0].filter_name, "JSON");
  EXPECT_EQ(asked[0].filter_pattern, "*.json");
  EXPECT_EQ(asked[0].default_name, "velmor-account-export.json");
  // No dialog at all is no file as well.
  const auto none = save_export_file({}, "x.json", text_bytes("{}"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(SaveExportFileTest, ANameWithoutExtensionIsSavedAsJsonOwnerOnly) {
  const auto outcome = save(folder.path() / "my export", "{\"a\":1}");
  ASSERT_TRUE(outcome) << outcome.error().message();
  const fs::path saved = folder.path() / "my export.json";
  EXPECT_EQ(outcome->value_or(""), saved.string());
  EXPECT_EQ(dialog->asked().size(), 1u);
  EXPECT_EQ(read_file(saved), "{\"a\":1}");
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"my export.json"});
  EXPECT_TRUE(testing::has_posix_mode(saved, 0600));
  // Another extension is kept as chosen.
  const auto text = save(folder.path() / "notes.txt", "x");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->value_or(""), (folder.path() / "notes.txt").string());
}

TEST_F(SaveExportFileTest, AnExistingFileIsReplacedAndEmptyBytesMakeAnEmptyFile) {
  const fs::path target = folder.path() / "export.json";
  std::ofstream(target) << "the old export, longer than the new one";
  ASSERT_TRUE(save(target, "new"));
  EXPECT_EQ(read_file(target), "new");
  ASSERT_TRUE(save(target, ""));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"export.json"});
}

// The dialog confirmed only the name typed: the name with ".json" added is asked for again, in
// the same folder, when a file of that name is there.
TEST_F(SaveExportFileTest, ANameCompletedToAnExistingFileIsReplacedOnlyWhenChosenAgain) {
  const fs::path typed = folder.path() / "velmor-vault-export";
  const fs::path completed = folder.path() / "velmor-vault-export.json";
  std::ofstream(completed) << "an earlier export";
  const auto ask = [&](std::deque<std::optional<fs::path>> answers) {
    dialog = std::make_shared<SaveDialogStandIn>(std::move(answers));
    return save_export_file(answered_with(dialog), "velmor-vault-export.json", text_bytes("new"));
  };

  const auto cancelled = ask({typed, std::nullopt});
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  EXPECT_FALSE(cancelled->has_value());
  EXPECT_EQ(read_file(completed), "an earlier export");
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"velmor-vault-export.json"});
  auto asked = dialog->asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].folder, fs::path());
  EXPECT_EQ(asked[1].default_name, "velmor-vault-export.json");
  EXPECT_EQ(asked[1].folder, folder.path());
  EXPECT_EQ(asked[1].title, "Save Velmor export");
  EXPECT_EQ(asked[1].filter_pattern, "*.json");

  // A second name without the extension is completed and checked the same way.
  std::ofstream(folder.path() / "second.json") << "kept as well";
  const auto other = ask({typed, folder.path() / "second", folder.path() / "third"});
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(other->value_or(""), (folder.path() / "third.json").string());
  EXPECT_EQ(dialog->asked().size(), 3u);
  EXPECT_EQ(dialog->asked()[2].default_name, "second.json");
  EXPECT_EQ(read_file(folder.path() / "second.json"), "kept as well");
  EXPECT_EQ(read_file(completed), "an earlier export");

  // Chosen by its full name in the dialog, which confirmed it, the file is replaced.
  const auto confirmed = ask({typed, completed});
  ASSERT_TRUE(confirmed) << confirmed.error().message();
  EXPECT_EQ(confirmed->value_or(""), completed.string());
  EXPECT_EQ(read_file(completed), "new");
}

TEST_F(SaveExportFileTest, AFailedMoveLeavesNoTemporaryFileAndTheTargetUnchanged) {
  // A folder where the file should go: the move fails.
  const fs::path target = folder.path() / "taken.json";
  fs::create_directory(target);
  std::ofstream(target / "inside") << "kept";
  const auto outcome = save(target, "data");
  ASSERT_FALSE(outcome);
  const std::error_code refused = std::make_error_code(testing::replace_onto_folder_error());
  EXPECT_EQ(outcome.error().message(),
            refused.message() + " (os error " + std::to_string(refused.value()) + ")");
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"taken.json"});
  EXPECT_EQ(read_file(target / "inside"), "kept");
}

TEST_F(SaveExportFileTest, APathWithoutAFolderAsksForOne) {
  const auto outcome = write_export_file("export.json", text_bytes("x"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "Choose an export folder.");
}

// A main thread for the test: a thread that runs posted steps until it is stopped.
class StepThread {
 public:
  StepThread() : thread_([this] { run(); }) {}
  ~StepThread() {
    {
      std::lock_guard hold(lock_);
      stopping_ = true;
    }
    ready_.notify_all();
    thread_.join();
  }
  void post(std::function<void()> step) {
    {
      std::lock_guard hold(lock_);
      steps_.push_back(std::move(step));
    }
    ready_.notify_all();
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  void run() {
    std::unique_lock hold(lock_);
    for (;;) {
      ready_.wait(hold, [this] { return stopping_ || !steps_.empty(); });
      if (steps_.empty()) return;
      auto step = std::move(steps_.front());
      steps_.pop_front();
      hold.unlock();
      step();
      hold.lock();
    }
  }
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> steps_;
  bool stopping_ = false;
  std::thread thread_;
};

TEST_F(SaveExportFileTest, TheDialogIsShownOnTheMainThreadWhileTheCallerWaits) {
  StepThread main_thread;
  dialog = std::make_shared<SaveDialogStandIn>(folder.path() / "a.json");
  ExportSaveDialog save{dialog, [&](std::function<void()> step) { main_thread.post(step); }};
  const auto outcome = save_export_file(save, "a.json", text_bytes("1"));
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_TRUE(outcome->has_value());
  EXPECT_EQ(dialog->thread(), main_thread.id());

  // A step dropped unrun (the loop ending) is no file, not a wait without end.
  ExportSaveDialog dropped{dialog, [](std::function<void()>) {}};
  const auto none = save_export_file(dropped, "a.json", text_bytes("1"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace velmor::app

// The folder exchange of an install on Windows: two renames and a journal. A child process runs
// the exchange and is killed at a step it reports; the next start (staging_leftovers) must then
// leave one whole tree at the install path, the new one or the old one, and every other copy
// among the leftovers.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "release_exchange_hooks.hpp"
#include "temp_folder.hpp"
#include "velmor/base/text_bytes.hpp"
#include "velmor/platform/release_tree.hpp"

namespace velmor::platform {
namespace testing {
namespace {

// The fixture puts an "old" tree at the install path and a synced "new" tree in a staging folder,
// and kill_at has a child run exchange_folders on the pair with stop_here as its hook. The child
// signals an event at the chosen step and then blocks, so the kill lands at a known point. The
// tests then call staging_leftovers, which settles the interrupted exchange as well as listing the
// copies left, so it has to run before the final version at the install path is checked. The
// globals here serve the child only.
std::wstring g_stop_event;
exchange_hooks::Step g_stop_at{};

void stop_here(exchange_hooks::Step step) {
  if (step != g_stop_at) return;
  HANDLE reached = named_event(g_stop_event);
  ::SetEvent(reached);
  // Held here until the test kills this process.
  HANDLE never = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::WaitForSingleObject(never, INFINITE);
}

}  // namespace

// exchange|<step number>|<event>|<incoming>|<tree>
int run_exchange_child(const std::vector<std::wstring>& words) {
  if (words.size() != 5) return 2;
  // Reverses the cast in kill_at, which sends the Step as a decimal number. Both globals must be
  // set before the hook is installed, because stop_here reads them on its first call.
  g_stop_at = static_cast<exchange_hooks::Step>(std::stoi(words[1]));
  g_stop_event = words[2];
  exchange_hooks::set_for_tests(&stop_here);
  auto exchanged =
      exchange_folders(std::filesystem::path(words[3]), std::filesystem::path(words[4]));
  return exchanged ? 0 : 3;
}

}  // namespace testing

namespace {

namespace fs = std::filesystem;
using exchange_hooks::Step;

// A missing version file gives "(none)", so an absent tree fails a comparison with a text that
// says why.
std::string version_in(const fs::path& folder) {
  std::ifstream in(folder / "version.txt", std::ios::binary);
  if (!in) return "(none)";
  return {std::istreambuf_iterator<char>(in), {}};
}

// Accepts a folder that already exists, as the staging folder does when SetUp fills it.
void make_tree(const fs::path& folder, const std::string& version) {
  fs::create_directories(folder / "resources");
  std::ofstream(folder / "version.txt", std::ios::binary) << version;
  std::ofstream(folder / "resources" / "page.bin", std::ios::binary) << version << version;
}

class ReleaseExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "Velmorix";
    make_tree(root_, "old");
    auto staging = create_staging_folder(root_);
    ASSERT_TRUE(staging) << staging.error().message();
    staging_ = *staging;
    make_tree(staging_, "new");
    ASSERT_TRUE(sync_tree(staging_));
  }
  // Kills a child that runs the exchange when it reaches `step`.
  void kill_at(Step step) {
    const std::wstring reached = testing::unique_name(L"reached");
    // The order must match what run_exchange_child reads: step, event, incoming folder, tree.
    // Windows allows no `|` in file names, so the paths cannot break the split into words.
    testing::ChildProcess child(L"exchange|" + std::to_wstring(static_cast<int>(step)) + L"|" +
                                reached + L"|" + staging_.native() + L"|" + root_.native());
    ASSERT_TRUE(child.started());
    // Killing before this event arrives could end the child at an earlier step than the one under
    // test.
    ASSERT_TRUE(child.wait_for(reached));
    child.kill();
  }
  // Not a plain query: the call to staging_leftovers also completes or rolls back an exchange that
  // was cut short. The versions are sorted so that the folder listing's order does not matter.
  std::vector<std::string> leftover_versions() {
    std::vector<std::string> versions;
    for (const auto& f : staging_leftovers(root_)) versions.push_back(version_in(f));
    std::sort(versions.begin(), versions.end());
    return versions;
  }
  bool journal_left() const { return fs::exists(dir_.path() / "Velmorix.exchange"); }

  testing::TempFolder dir_;
  fs::path root_;
  fs::path staging_;
};

TEST_F(ReleaseExchange, AnUninterruptedExchangeSwapsTheTwoFolders) {
  ASSERT_TRUE(exchange_folders(staging_, root_));
  EXPECT_EQ(version_in(root_), "new");
  EXPECT_EQ(version_in(staging_), "old");
  EXPECT_FALSE(journal_left());
  EXPECT_EQ(leftover_versions(), std::vector<std::string>{"old"});
}

TEST_F(ReleaseExchange, AKillBetweenTheRenamesIsCompletedByTheNextStart) {
  kill_at(Step::tree_moved_aside);
  EXPECT_FALSE(fs::exists(root_));  // the moment the journal is for
  EXPECT_TRUE(journal_left());
  EXPECT_EQ(leftover_versions(), std::vector<std::string>{"old"});
  EXPECT_EQ(version_in(root_), "new");
  EXPECT_EQ(version_in(root_ / "resources" / ".."), "new");
  EXPECT_FALSE(journal_left());
}

TEST_F(ReleaseExchange, AKillBetweenTheRenamesIsRolledBackWhenTheNewTreeIsGone) {
  kill_at(Step::tree_moved_aside);
  // With the incoming tree gone, the copy moved aside is the only whole one. It has to go back to
  // the install path, which leaves no leftovers.
  ASSERT_TRUE(remove_tree(staging_));
  EXPECT_EQ(leftover_versions(), std::vector<std::string>{});
  EXPECT_EQ(version_in(root_), "old");
  EXPECT_FALSE(journal_left());
}

TEST_F(ReleaseExchange, AKillBeforeOrAfterTheRenamesKeepsTheTreeThatIsInPlace) {
  struct Case {
    const char* name;
    Step step;
    const char* installed;
    const char* leftover;
  };
  // At journal_written no folder has moved yet; at incoming_in_place both renames are done. Either
  // way a whole tree is in place, so the next start has only the journal to clear.
  for (const auto& c : {Case{"before", Step::journal_written, "old", "new"},
                        Case{"after", Step::incoming_in_place, "new", "old"}}) {
    SCOPED_TRACE(c.name);
    kill_at(c.step);
    EXPECT_TRUE(journal_left());
    EXPECT_EQ(leftover_versions(), std::vector<std::string>{c.leftover});
    EXPECT_EQ(version_in(root_), c.installed);
    EXPECT_FALSE(journal_left());
    // The launch then removes the leftovers; the next case starts from a fresh pair.
    for (const auto& f : staging_leftovers(root_)) ASSERT_TRUE(remove_tree(f));
    ASSERT_TRUE(remove_tree(root_));
    make_tree(root_, "old");
    // kill_at passes staging_ to the child, so it must name the new folder and not the one just
    // removed.
    staging_ = *create_staging_folder(root_);
    make_tree(staging_, "new");
  }
}

TEST_F(ReleaseExchange, RemoveTreeTakesReadOnlyFilesAndAGoneFolderIsNoFailure) {
  const fs::path file = staging_ / "resources" / "page.bin";
  ::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY);
  // Windows refuses to delete a file with the read-only attribute, so remove_tree has to do more
  // than a plain delete.
  ASSERT_TRUE(remove_tree(staging_));
  EXPECT_FALSE(fs::exists(staging_));
  EXPECT_TRUE(remove_tree(staging_));
}

TEST_F(ReleaseExchange, TheDownloadFileHasNoLastingNameAndTakesAppends) {
  std::vector<fs::path> before(fs::directory_iterator(dir_.path()), {});
  {
    auto file = create_unnamed_file(dir_.path());
    ASSERT_TRUE(file) << file.error().message();
    const std::string text = "installer bytes";
    ASSERT_TRUE(append_to_file(file->get(), text_bytes(text)));
  }
  // Listed after the inner block has closed the handle, so a file that outlived its handle would
  // raise the count.
  std::vector<fs::path> after(fs::directory_iterator(dir_.path()), {});
  EXPECT_EQ(after.size(), before.size());
}

}  // namespace
}  // namespace velmor::platform

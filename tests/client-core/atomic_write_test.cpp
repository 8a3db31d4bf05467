// Atomic replacement and the program folder's record files, on real files.
#include "velmor/core/records/atomic_write.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <regex>
#include <thread>

#include "velmor/core/records/encrypted_record.hpp"
#include "velmor/core/records/program_paths.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/platform/profile_dir.hpp"
#include "velmor/platform/temp_file.hpp"
#include "velmor/testing/child_process.hpp"
#include "velmor/testing/file_mode.hpp"
#include "velmor/testing/record_fixture.hpp"
#include "velmor/testing/replace_error.hpp"

namespace velmor {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::TempHome;
using testing::write_file;

// Checks file replacement on real folders: writes that succeed, writes that fail at different
// steps, and a writer process killed at random moments while this process reads. The first two
// tests look for leftovers by name once their writes are done. The last one saves through a child
// process and loads through the stored credentials here; it does not look for leftovers, since a
// killed process cannot tidy up.
std::vector<std::string> temp_files_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // Searching back from position 0 can match only at the start, so this is a prefix test:
    // "x.tmp" is not counted.
    if (name.rfind(".tmp", 0) == 0) names.push_back(name);
  }
  return names;
}

TEST(AtomicWrite, CreatesTheFolderAndReplacesTheFileWhole) {
  TempHome home;
  const auto dest = home.program_dir() / "record.json";
  ASSERT_TRUE(write_file_atomically(dest, std::string_view("first, longer content")));
  EXPECT_TRUE(testing::has_posix_mode(home.program_dir(), 0700));
  EXPECT_TRUE(testing::has_posix_mode(dest, 0600));
  // The new text is shorter on purpose. Written over the old bytes in place without cutting the
  // file, it would read "second longer content".
  ASSERT_TRUE(write_file_atomically(dest, std::string_view("second")));
  EXPECT_EQ(read_file(dest), "second");
  EXPECT_TRUE(temp_files_in(home.program_dir()).empty());
}

TEST(AtomicWrite, AFailedStepKeepsTheOldFileAndLeavesNoTemporaryFile) {
  TempHome home;
  const auto dir = home.program_dir();
  write_file(dir / "keep.json", "old");
  // The inner folder gives a-folder something to lose; the end of the test looks for it after both
  // refused replacements.
  std::filesystem::create_directories(dir / "a-folder" / "inside");
  write_file(dir / "not-a-folder", "x");

  struct Case {
    std::filesystem::path dest;
    // The caller picks the wording, so each failure is run once with the record texts and once
    // with the key texts.
    const AtomicWriteTexts* texts;
    std::string expected;
  };
  const Case cases[] = {
      {"relative.json", &kRecordWriteTexts, "credential path has no parent"},
      {"relative.key", &kKeyWriteTexts, "credential key path has no parent"},
      {dir / "not-a-folder" / "x.json", &kRecordWriteTexts,
       "credential directory create failed: Not a directory"},
      {dir / "not-a-folder" / "x.key", &kKeyWriteTexts,
       "credential key directory create failed: Not a directory"},
      // Moving a file over a non-empty folder fails only at the last step.
      {dir / "a-folder", &kRecordWriteTexts,
       "credential record replace failed: " + testing::replace_onto_folder_text()},
      {dir / "a-folder", &kKeyWriteTexts,
       "credential key replace failed: " + testing::replace_onto_folder_text()},
  };
  for (const Case& c : cases) {
    auto written = write_file_atomically(c.dest, std::string_view("new"), *c.texts);
    ASSERT_FALSE(written) << c.dest;
    EXPECT_EQ(written.error().message(), c.expected);
  }
  // No case writes to keep.json, so this shows that a failed write leaves its neighbours in the
  // folder alone.
  EXPECT_EQ(read_file(dir / "keep.json"), "old");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a-folder" / "inside"));
  EXPECT_TRUE(temp_files_in(dir).empty());
}

// A writer killed at any moment leaves a reader the old whole record or the new whole one.
TEST(AtomicWrite, WriterKilledAtRandomMomentsNeverLeavesAPartialRecord) {
  TempHome home;
  // The child keeps its key in the fallback file (no credential store); so does this reader.
  platform::ScopedCredentialStoreOverride no_store(nullptr);
  // Every writer gets this same input, so any whole record holds the same passphrase, whichever
  // save it came from. The loop can therefore check one value without knowing which save it read.
  const std::string input = [] {
    auto json = encode_stored_credentials(testing::sample_session());
    return std::string(json->view());
  }();
  // The first save creates the storage key, so that every later one reuses it.
  testing::ChildOptions save_options;
  save_options.stdin_text = input;
  // This save must end before the loop starts, because the loop treats a missing record as a
  // failure from its first load on.
  auto first = testing::run_harness({"credentials", "save"}, save_options);
  ASSERT_EQ(first.exit_code, 0) << first.err;

  // The fixed seed repeats the same delays in each run, though the point a kill reaches in the
  // write still depends on scheduling.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(0, 30000);
  // The delays average 15 ms, so 200 kills take about 3 s of waiting by themselves; whichever
  // limit comes first ends the loop.
  const auto stop_at = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int kills = 0, loads = 0;
  while (std::chrono::steady_clock::now() < stop_at && kills < 200) {
    testing::ChildOptions options;
    options.env.push_back(testing::no_session_bus_env());
    options.stdin_text = input;
    // The large repeat count keeps the child saving well past the longest delay of 30 ms, so that
    // the kill does not find it finished.
    testing::RunningChild writer(VELMOR_HARNESS_PATH, {"credentials", "save", "--repeat", "100000"},
                                 options);
    const auto kill_at =
        std::chrono::steady_clock::now() + std::chrono::microseconds(delay_us(rng));
    while (std::chrono::steady_clock::now() < kill_at) {
      auto loaded = load_stored_credentials();
      ASSERT_TRUE(loaded) << loaded.error().message();
      // The outer result reports a read error, the inner one that there is no record; a reader
      // must see neither while a save is going on.
      ASSERT_TRUE(*loaded);
      EXPECT_EQ((*loaded)->vault_passphrase.view(), "vault-pass");
      ++loads;
    }
    writer.kill_now();
    ++kills;
  }
  // The loads above stop before each kill, so what the last kill left behind is read here, with no
  // writer running.
  auto loaded = load_stored_credentials();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(*loaded);
  // A delay near zero can end a round without a load; this makes sure that the test read something
  // overall.
  EXPECT_GT(loads, 0);
}

}  // namespace
}  // namespace velmor

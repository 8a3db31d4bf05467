// The profile folder, temporary files and atomic replacement, on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <random>
#include <regex>
#include <thread>

#include "record_fixture.hpp"
#include "velmor/core/atomic_write.hpp"
#include "velmor/core/encrypted_record.hpp"
#include "velmor/core/program_paths.hpp"
#include "velmor/core/stored_session.hpp"
#include "velmor/platform/profile_dir.hpp"
#include "velmor/platform/temp_file.hpp"
#include "velmor/testing/child_process.hpp"

namespace velmor {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::TempHome;
using testing::write_file;

// Masks out the file type bits, so a file and a folder compare directly with values such as 0600
// and 0700. If stat fails, the test is marked failed and the zeroed struct gives 0.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Looks at this folder only, not at subfolders. rfind with position 0 tests for a prefix, the same
// one that the TempFile test expects, so an empty result shows that no temporary file was left
// behind.
std::vector<std::string> temp_files_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".tmp", 0) == 0) names.push_back(name);
  }
  return names;
}

// Sets a variable for one scope, or unsets it when the value is null, and puts the earlier state
// back at the end. The environment belongs to the whole process, so no other thread should read it
// meanwhile.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied before the change, because setenv and unsetenv may invalidate the pointer from
    // getenv. With no old value old_ stays empty, which the destructor keeps apart from a variable
    // set to "".
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ProfileDir, HomeWinsAndPasswdStandsInWhenUnset) {
  TempHome home;
  EXPECT_EQ(platform::user_profile_dir(), home.path());
  {
    ScopedEnv unset("HOME", nullptr);
    // The folder depends on the account that runs the test, so only its form can be checked.
    auto from_passwd = platform::user_profile_dir();
    ASSERT_TRUE(from_passwd);
    EXPECT_TRUE(from_passwd->is_absolute());
  }
}

TEST(ProfileDir, UnusableHomeFailsEveryPathAndWritesNothing) {
  TempDir cwd;
  const auto old_cwd = std::filesystem::current_path();
  // The process moves into an empty folder, so a path wrongly taken as relative would leave an
  // entry there for the is_empty check below to find.
  std::filesystem::current_path(cwd.path());
  // An empty or relative HOME would put the secrets under the current folder.
  for (const char* bad : {"", "relative/home"}) {
    ScopedEnv set("HOME", bad);
    EXPECT_FALSE(platform::user_profile_dir()) << bad;
    for (const auto& path : {velmor_home_dir(), credentials_path(), fallback_key_path("x")}) {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error().message(), "could not determine home directory");
    }
    auto pepper = remove_legacy_machine_pepper();
    ASSERT_FALSE(pepper);
    EXPECT_EQ(pepper.error().message(), "could not determine home directory");
    StoredCredentials session = testing::sample_session();
    // A whole save must stop at the same error, before it has written a key or a record.
    auto saved = save_stored_credentials(session);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "could not determine home directory");
  }
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
  std::filesystem::current_path(old_cwd);
}

TEST(PrivateDirs, CreatesMissingFoldersOwnerOnlyAndLeavesExistingOnesAlone) {
  TempDir root;
  // Set explicitly so that the later check can tell an untouched root (0755) from one tightened to
  // 0700.
  std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
  const auto deep = root.path() / "a" / "b" / "c";
  // The result is an error code, so false means success here and in the TempFile calls below.
  EXPECT_FALSE(platform::create_private_dirs(deep));
  for (const auto& p : {root.path() / "a", root.path() / "a" / "b", deep}) {
    EXPECT_EQ(mode_of(p), 0700u) << p;
  }
  EXPECT_EQ(mode_of(root.path()), 0755u);
  EXPECT_FALSE(platform::create_private_dirs(deep));  // already there

  write_file(root.path() / "plain", "x");
  EXPECT_EQ(platform::create_private_dirs(root.path() / "plain" / "sub"),
            std::make_error_code(std::errc::not_a_directory));
}

TEST(TempFile, IsExclusiveOwnerOnlyAndDeletedUnlessPersisted) {
  TempDir dir;
  // Under this mask a file created with 0600 would end up as 0600 & ~0277 = 0400. The 0600
  // expected below therefore holds only if the mode does not depend on the umask.
  const mode_t old_umask = ::umask(0277);  // would leave the file unwritable by its owner
  auto a = platform::TempFile::create_in(dir.path());
  auto b = platform::TempFile::create_in(dir.path());
  ::umask(old_umask);
  // Checked only after the umask is back, so a failure here cannot leave the odd mask to later
  // tests.
  ASSERT_TRUE(a && b);
  const std::regex name(R"(\.tmp[A-Za-z0-9]{6})");
  EXPECT_TRUE(std::regex_match(a->path().filename().string(), name)) << a->path();
  EXPECT_NE(a->path(), b->path());
  EXPECT_EQ(mode_of(a->path()), 0600u);

  // Copied first, because the move takes the file away from *b. The new owner dies at the end of
  // its block while b still exists, so the deletion shows that ownership moved along.
  const auto dropped = b->path();
  { auto gone = std::move(*b); }
  EXPECT_FALSE(std::filesystem::exists(dropped));

  const std::string text = "whole content";
  EXPECT_FALSE(a->write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
  EXPECT_FALSE(a->sync());
  // Kept from before persist, to check that the temporary name is gone and the content now stands
  // under the final one.
  const auto temp_path = a->path();
  EXPECT_FALSE(a->persist(dir.path() / "final"));
  EXPECT_FALSE(std::filesystem::exists(temp_path));
  EXPECT_EQ(read_file(dir.path() / "final"), text);
}

TEST(TempFile, MissingFolderIsAnErrnoError) {
  TempDir dir;
  // create_in does not make the folder itself; write_file_atomically does that for its callers.
  auto t = platform::TempFile::create_in(dir.path() / "missing");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), std::make_error_code(std::errc::no_such_file_or_directory));
}

TEST(AtomicWrite, CreatesTheFolderAndReplacesTheFileWhole) {
  TempHome home;
  const auto dest = home.program_dir() / "record.json";
  ASSERT_TRUE(write_file_atomically(dest, std::string_view("first, longer content")));
  EXPECT_EQ(mode_of(home.program_dir()), 0700u);
  EXPECT_EQ(mode_of(dest), 0600u);
  // The first text has 21 bytes and this one 6, so writing over the old file in place would leave
  // a tail of 15 bytes.
  ASSERT_TRUE(write_file_atomically(dest, std::string_view("second")));
  EXPECT_EQ(read_file(dest), "second");
  EXPECT_TRUE(temp_files_in(home.program_dir()).empty());
}

TEST(AtomicWrite, AFailedStepKeepsTheOldFileAndLeavesNoTemporaryFile) {
  TempHome home;
  const auto dir = home.program_dir();
  write_file(dir / "keep.json", "old");
  std::filesystem::create_directories(dir / "a-folder" / "inside");
  write_file(dir / "not-a-folder", "x");

  struct Case {
    std::filesystem::path dest;
    const AtomicWriteTexts* texts;
    std::string expected;
  };
  // The cases fail at three stages: finding the parent folder, creating it, and the final rename.
  // Each stage runs with both sets of texts, since the caller's texts choose the wording. A bare
  // name such as relative.json has an empty parent path.
  const Case cases[] = {
      {"relative.json", &kRecordWriteTexts, "credential path has no parent"},
      {"relative.key", &kKeyWriteTexts, "credential key path has no parent"},
      {dir / "not-a-folder" / "x.json", &kRecordWriteTexts,
       "credential directory create failed: Not a directory"},
      {dir / "not-a-folder" / "x.key", &kKeyWriteTexts,
       "credential key directory create failed: Not a directory"},
      // Moving a file over a non-empty folder fails only at the last step.
      {dir / "a-folder", &kRecordWriteTexts, "credential record replace failed: Is a directory"},
      {dir / "a-folder", &kKeyWriteTexts, "credential key replace failed: Is a directory"},
  };
  for (const Case& c : cases) {
    auto written = write_file_atomically(c.dest, std::string_view("new"), *c.texts);
    ASSERT_FALSE(written) << c.dest;
    EXPECT_EQ(written.error().message(), c.expected);
  }
  EXPECT_EQ(read_file(dir / "keep.json"), "old");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a-folder" / "inside"));
  // For a-folder the temporary file would lie here, beside the destination, and must be removed
  // after the failed rename.
  EXPECT_TRUE(temp_files_in(dir).empty());
}

// A writer killed at any moment leaves a reader the old whole record or the new whole one.
TEST(AtomicWrite, WriterKilledAtRandomMomentsNeverLeavesAPartialRecord) {
  TempHome home;
  // The child keeps its key in the fallback file (no credential store); so does this reader.
  platform::ScopedCredentialStoreOverride no_store(nullptr);
  const std::string input = [] {
    auto json = encode_stored_credentials(testing::sample_session());
    return std::string(json->view());
  }();
  // The first save creates the storage key, so that every later one reuses it.
  testing::ChildOptions save_options;
  save_options.stdin_text = input;
  auto first = testing::run_harness({"credentials", "save"}, save_options);
  ASSERT_EQ(first.exit_code, 0) << first.err;

  // The fixed seed repeats the same delays, though where a kill lands still depends on scheduling.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(0, 30000);
  // The delays average 15 ms, so 200 kills mean about 3 s of waiting alone; whichever limit comes
  // first ends the loop.
  const auto stop_at = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int kills = 0, loads = 0;
  while (std::chrono::steady_clock::now() < stop_at && kills < 200) {
    testing::ChildOptions options;
    options.env.push_back(testing::no_session_bus_env());
    options.stdin_text = input;
    // The large repeat count keeps the child saving, so that the kill interrupts it rather than
    // finding it finished.
    testing::RunningChild writer(VELMOR_HARNESS_PATH, {"credentials", "save", "--repeat", "100000"},
                                 options);
    const auto kill_at =
        std::chrono::steady_clock::now() + std::chrono::microseconds(delay_us(rng));
    while (std::chrono::steady_clock::now() < kill_at) {
      auto loaded = load_stored_credentials();
      ASSERT_TRUE(loaded) << loaded.error().message();
      // The outer result says the read worked, the inner one that a record exists. A record
      // missing even briefly between two saves would fail here.
      ASSERT_TRUE(*loaded);
      EXPECT_EQ((*loaded)->vault_passphrase.view(), "vault-pass");
      ++loads;
    }
    writer.kill_now();
    ++kills;
  }
  // The last kill has no later pass to read after it, so its result is checked here.
  auto loaded = load_stored_credentials();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(*loaded);
  // A delay near zero may allow no read at all, so this makes sure that the loop did check
  // something.
  EXPECT_GT(loads, 0);
}

}  // namespace
}  // namespace velmor

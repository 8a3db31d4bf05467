// The profile folder, private folders and temporary files, on real files.
#include "velmor/platform/profile_dir.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <regex>
#include <thread>
#include <vector>

#include "velmor/base/text_bytes.hpp"
#include "velmor/core/records/atomic_write.hpp"
#include "velmor/core/records/encrypted_record.hpp"
#include "velmor/core/records/program_paths.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/platform/temp_file.hpp"
#include "velmor/testing/child_process.hpp"
#include "velmor/testing/record_fixture.hpp"
#include "velmor/testing/scoped_env.hpp"

namespace velmor {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TempHome;
using testing::write_file;

// These tests check, on real files, how the home folder is found, how private folders are made and
// checked, and how temporary files are created, persisted and swept. The homes are throwaway
// folders, so records saved through the core calls land there and can be inspected or handed to
// another owner. Handing files to uid 4242 needs the right to chown, and the tests fail without
// it. Modes are compared through one helper that drops the file type and keeps the permission,
// setuid, setgid and sticky bits.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(ProfileDir, HomeWinsAndPasswdStandsInWhenUnset) {
  TempHome home;
  EXPECT_EQ(platform::user_profile_dir(), home.path());
  {
    ScopedEnv unset("HOME", nullptr);
    auto from_passwd = platform::user_profile_dir();
    ASSERT_TRUE(from_passwd);
    EXPECT_TRUE(from_passwd->is_absolute());
  }
}

TEST(ProfileDir, UnusableHomeFailsEveryPathAndWritesNothing) {
  TempDir cwd;
  const auto old_cwd = std::filesystem::current_path();
  // A relative path built from a bad HOME would resolve inside this empty folder, where the
  // emptiness check at the end finds it.
  std::filesystem::current_path(cwd.path());
  // An empty or relative HOME would put the secrets under the current folder.
  for (const char* bad : {"", "relative/home"}) {
    ScopedEnv set("HOME", bad);
    EXPECT_FALSE(platform::user_profile_dir()) << bad;
    // The error has to come through unchanged from the folder itself and from both paths built on
    // it.
    for (const auto& path : {velmor_home_dir(), credentials_path(), fallback_key_path("x")}) {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error().message(), "could not determine home directory");
    }
    auto pepper = remove_legacy_machine_pepper();
    ASSERT_FALSE(pepper);
    EXPECT_EQ(pepper.error().message(), "could not determine home directory");
    StoredCredentials session = testing::sample_session();
    auto saved = save_stored_credentials(session);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "could not determine home directory");
  }
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
  // The working folder belongs to the whole process, so it goes back before the temporary one is
  // dropped.
  std::filesystem::current_path(old_cwd);
}

TEST(PrivateDirs, CreatesMissingFoldersOwnerOnlyAndLeavesExistingOnesAlone) {
  TempDir root;
  // A mode other than 0700 lets the later check tell an untouched folder from one that was
  // tightened.
  std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
  const auto deep = root.path() / "a" / "b" / "c";
  // The call returns an error code, so false means success.
  EXPECT_FALSE(platform::create_private_dirs(deep));
  for (const auto& p : {root.path() / "a", root.path() / "a" / "b", deep}) {
    EXPECT_EQ(mode_of(p), 0700u) << p;
  }
  EXPECT_EQ(mode_of(root.path()), 0755u);
  EXPECT_FALSE(platform::create_private_dirs(deep));  // already there

  write_file(root.path() / "plain", "x");
  // A plain file stands where a parent folder is needed, so the error must be "not a directory"
  // and not "already exists".
  EXPECT_EQ(platform::create_private_dirs(root.path() / "plain" / "sub"),
            std::make_error_code(std::errc::not_a_directory));
}

TEST(ProgramFolder, IsRefusedWhenAnotherUserOwnsItAndClosedWhenOthersMayWriteIt) {
  const struct {
    const char* what;
    uid_t owner;
    mode_t mode;
    bool refused;
    // The mode expected after all three calls below. Write permission for group or others closes
    // the folder, so 0777 and 0770 become 0700, while 0755 grants them no write and stays. A
    // refused folder keeps its mode.
    mode_t after;
  } cases[] = {
      {"another user's private folder", 4242, 0700, true, 0700},
      {"another user's open folder", 4242, 0777, true, 0777},
      {"the user's folder everyone may write", ::geteuid(), 0777, false, 0700},
      {"the user's folder its group may write", ::geteuid(), 0770, false, 0700},
      {"the user's folder others may read", ::geteuid(), 0755, false, 0755},
      {"the user's private folder", ::geteuid(), 0700, false, 0700},
  };
  for (const auto& c : cases) {
    TempHome home;
    const auto dir = home.program_dir();
    std::filesystem::create_directory(dir);
    // A session planted there, which must never be read as the user's own.
    ASSERT_TRUE(save_stored_credentials(testing::sample_session())) << c.what;
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0) << c.what;
    ASSERT_EQ(::chown(dir.c_str(), c.owner, c.owner), 0) << c.what << ": " << std::strerror(errno);

    // The check, the path lookup and the load each have to reach the same verdict. The mode is
    // compared only after all three.
    auto checked = check_program_folder();
    auto path = velmor_home_dir();
    auto loaded = load_stored_credentials();
    if (c.refused) {
      const std::string text = "the program folder " + dir.string() + " is not owned by this user";
      ASSERT_FALSE(checked) << c.what;
      EXPECT_EQ(checked.error().message(), text) << c.what;
      ASSERT_FALSE(path) << c.what;
      EXPECT_EQ(path.error().message(), text) << c.what;
      ASSERT_FALSE(loaded) << c.what;
      EXPECT_EQ(loaded.error().message(), text) << c.what;
    } else {
      // The message after << is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(checked) << c.what << ": " << checked.error().message();
      ASSERT_TRUE(path) << c.what;
      EXPECT_EQ(*path, dir) << c.what;
      ASSERT_TRUE(loaded) << c.what << ": " << loaded.error().message();
      EXPECT_TRUE(loaded->has_value()) << c.what;
    }
    EXPECT_EQ(mode_of(dir), c.after) << c.what;
  }

  // Nothing to check yet: the folder is made owner-only by its first writer.
  TempHome fresh;
  // A missing folder passes the check, and the check does not create it.
  EXPECT_TRUE(check_program_folder());
  EXPECT_FALSE(std::filesystem::exists(fresh.program_dir()));
  ASSERT_TRUE(save_stored_credentials(testing::sample_session()));
  EXPECT_EQ(mode_of(fresh.program_dir()), 0700u);
}

TEST(ProgramFolder, FilesOfAnotherUserInItAreNotTakenForTheUsers) {
  TempHome home;
  ASSERT_TRUE(save_stored_credentials(testing::sample_session()));
  // Only the files change owner. The folder stays the user's, so the folder check alone cannot
  // keep this session out.
  for (const auto& entry : std::filesystem::directory_iterator(home.program_dir())) {
    ASSERT_EQ(::chown(entry.path().c_str(), 4242, 4242), 0) << entry.path();
  }
  auto loaded = load_stored_credentials();
  // Either an error or an empty result will do, as long as no session comes back.
  EXPECT_FALSE(loaded && loaded->has_value()) << "another user's session was loaded";
}

TEST(TempFile, IsExclusiveOwnerOnlyAndDeletedUnlessPersisted) {
  TempDir dir;
  // With this umask a plain create with mode 0600 would give 0400, so the 0600 expected below
  // shows that the mode does not depend on the umask.
  const mode_t old_umask = ::umask(0277);  // would leave the file unwritable by its owner
  auto a = platform::TempFile::create_in(dir.path());
  auto b = platform::TempFile::create_in(dir.path());
  ::umask(old_umask);
  ASSERT_TRUE(a && b);
  const std::regex name(R"(\.tmp[A-Za-z0-9]{6})");
  EXPECT_TRUE(std::regex_match(a->path().filename().string(), name)) << a->path();
  EXPECT_NE(a->path(), b->path());
  EXPECT_EQ(mode_of(a->path()), 0600u);

  // The path is copied first because the next line moves the file out of b, and the moved-to
  // object deletes it at the end of its block.
  const auto dropped = b->path();
  { auto gone = std::move(*b); }
  EXPECT_FALSE(std::filesystem::exists(dropped));

  const std::string text = "whole content";
  // write_all, sync and persist report an error code, so false is success for each.
  EXPECT_FALSE(a->write_all(text_bytes(text)));
  EXPECT_FALSE(a->sync());
  const auto temp_path = a->path();
  EXPECT_FALSE(a->persist(dir.path() / "final"));
  EXPECT_FALSE(std::filesystem::exists(temp_path));
  EXPECT_EQ(read_file(dir.path() / "final"), text);
}

// A child process in the middle of a write: it holds a temporary file in `dir` with a key in it
// and waits to be killed. Its pid, and the file's name in `name`.
pid_t start_writer(const std::filesystem::path& dir, std::string& name) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t writer = ::fork();
  if (writer == 0) {
    // The object stays alive through the pause, so a SIGKILL ends the process without running its
    // destructor and the file remains.
    auto temp = platform::TempFile::create_in(dir);
    const std::string text = "vlxp1:a key";
    if (!temp || temp->write_all(text_bytes(text))) {
      ::_exit(1);
    }
    (void)!::write(ready[1], temp->path().filename().c_str(), 10);
    ::pause();
  }
  ::close(ready[1]);
  // The name is 10 bytes, ".tmp" plus six characters, and the zeroed eleventh byte ends the
  // string. The read returns only once the key is written or the child is gone; an early exit
  // gives end of file and an empty name.
  char chosen[11] = {};
  if (writer < 0 || ::read(ready[0], chosen, 10) != 10)
    name.clear();
  else
    name = chosen;
  ::close(ready[0]);
  // The caller has to kill and reap this process, which otherwise waits forever.
  return writer;
}

TEST(TempFile, WhatKilledWritersLeftIsRemovedAndWritesInProgressAreNot) {
  TempDir dir;
  // Writers killed mid-write leave their files behind.
  for (int i = 0; i < 3; ++i) {
    std::string name;
    const pid_t writer = start_writer(dir.path(), name);
    ASSERT_FALSE(name.empty());
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
  }
  // A write in progress in another process, and one in this process.
  std::string live_name;
  const pid_t live = start_writer(dir.path(), live_name);
  ASSERT_FALSE(live_name.empty());
  auto ours = platform::TempFile::create_in(dir.path());
  ASSERT_TRUE(ours);
  // One byte makes the file non-empty, so the sweep cannot be sparing it just for being empty.
  ASSERT_FALSE(ours->write_all({reinterpret_cast<const std::uint8_t*>("y"), 1}));

  // What is not a leftover of ours: other names, a link, a folder, another user's file, and an
  // empty file just made (its writer may not hold its lock yet).
  const std::vector<std::string> kept = {".tmpABC",    "x.tmpABCDEF", ".tmpABCDEFG", ".tmpAB-DEF",
                                         ".tmpLINK01", ".tmpDIR001",  ".tmpOTHER1",  ".tmpFRESH1"};
  // The first four names miss the pattern of ".tmp" plus six letters or digits: too short,
  // prefixed, too long, and with a hyphen. The later ones fit it and must be kept for another
  // reason.
  write_file(dir.path() / ".tmpABC", "k");
  write_file(dir.path() / "x.tmpABCDEF", "k");
  write_file(dir.path() / ".tmpABCDEFG", "k");
  write_file(dir.path() / ".tmpAB-DEF", "k");
  write_file(dir.path() / "target", "k");
  std::filesystem::create_symlink(dir.path() / "target", dir.path() / ".tmpLINK01");
  std::filesystem::create_directory(dir.path() / ".tmpDIR001");
  write_file(dir.path() / ".tmpOTHER1", "k");
  ASSERT_EQ(::chown((dir.path() / ".tmpOTHER1").c_str(), 4242, 4242), 0);
  write_file(dir.path() / ".tmpFRESH1", "");

  // Just the three killed writers' files count, though both live writers' files also have matching
  // names and content.
  EXPECT_EQ(platform::remove_stale_temp_files(dir.path()), 3u);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    left.push_back(entry.path().filename().string());
  }
  std::vector<std::string> expected = kept;
  expected.insert(expected.end(), {"target", live_name, ours->path().filename().string()});
  // Folder iteration has no fixed order, so both lists are sorted before they are compared.
  std::sort(left.begin(), left.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
  // The writer's own file still persists after the sweep.
  EXPECT_FALSE(ours->persist(dir.path() / "final"));
  EXPECT_EQ(read_file(dir.path() / "final"), "y");
}

TEST(TempFile, MissingFolderIsAnErrnoError) {
  TempDir dir;
  auto t = platform::TempFile::create_in(dir.path() / "missing");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), std::make_error_code(std::errc::no_such_file_or_directory));
}

}  // namespace
}  // namespace velmor

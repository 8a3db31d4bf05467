// The profile folder, private folders and temporary files, on real files.
#include "velmor/platform/profile_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <random>
#include <regex>
#include <thread>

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
    auto saved = save_stored_credentials(session);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "could not determine home directory");
  }
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
  std::filesystem::current_path(old_cwd);
}

TEST(PrivateDirs, CreatesMissingFoldersOwnerOnlyAndLeavesExistingOnesAlone) {
  TempDir root;
  std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
  const auto deep = root.path() / "a" / "b" / "c";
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
  const mode_t old_umask = ::umask(0277);  // would leave the file unwritable by its owner
  auto a = platform::TempFile::create_in(dir.path());
  auto b = platform::TempFile::create_in(dir.path());
  ::umask(old_umask);
  ASSERT_TRUE(a && b);
  const std::regex name(R"(\.tmp[A-Za-z0-9]{6})");
  EXPECT_TRUE(std::regex_match(a->path().filename().string(), name)) << a->path();
  EXPECT_NE(a->path(), b->path());
  EXPECT_EQ(mode_of(a->path()), 0600u);

  const auto dropped = b->path();
  { auto gone = std::move(*b); }
  EXPECT_FALSE(std::filesystem::exists(dropped));

  const std::string text = "whole content";
  EXPECT_FALSE(a->write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
  EXPECT_FALSE(a->sync());
  const auto temp_path = a->path();
  EXPECT_FALSE(a->persist(dir.path() / "final"));
  EXPECT_FALSE(std::filesystem::exists(temp_path));
  EXPECT_EQ(read_file(dir.path() / "final"), text);
}

TEST(TempFile, MissingFolderIsAnErrnoError) {
  TempDir dir;
  auto t = platform::TempFile::create_in(dir.path() / "missing");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), std::make_error_code(std::errc::no_such_file_or_directory));
}

}  // namespace
}  // namespace velmor

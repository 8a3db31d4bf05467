// Reading a secret file with read(2) into wiped memory: the whole file, a cut at the limit, and
// each failure with the step that failed.
#include "velmor/platform/secret_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "velmor/testing/temp_home.hpp"

namespace velmor::platform {
namespace {

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(SecretFile, ReadsTheWholeFileOrUpToItsLimit) {
  testing::TempDir dir;
  // Longer than one read, with bytes of every value.
  std::string text;
  for (int i = 0; i < 10000; ++i) text.push_back(static_cast<char>(i % 256));
  write_text(dir.path() / "key", text);

  auto whole = read_secret_file(dir.path() / "key");
  ASSERT_TRUE(whole.ok());
  ASSERT_TRUE(whole->has_value());
  EXPECT_EQ((*whole)->view(), text);

  auto cut = read_secret_file(dir.path() / "key", {.max_bytes = 4097});
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ((*cut)->view(), text.substr(0, 4097));

  write_text(dir.path() / "empty", "");
  auto empty = read_secret_file(dir.path() / "empty");
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(empty->has_value()) << "an empty file is not a missing one";
  EXPECT_TRUE((*empty)->empty());

  auto missing = read_secret_file(dir.path() / "missing");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST(SecretFile, FailuresNameTheirStep) {
  testing::TempDir dir;
  write_text(dir.path() / "key", "secret");
  ASSERT_EQ(::symlink((dir.path() / "key").c_str(), (dir.path() / "link").c_str()), 0);

  auto followed = read_secret_file(dir.path() / "link");
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ((*followed)->view(), "secret");

  auto refused = read_secret_file(dir.path() / "link", {.refuse_symlink = true});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().step, SecretFileError::Step::open);
  EXPECT_EQ(refused.error().code.value(), ELOOP);

  auto folder = read_secret_file(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().step, SecretFileError::Step::read);
  EXPECT_EQ(folder.error().code.value(), EISDIR);
}

TEST(SecretFile, OnlyTheUsersOwnRegularFileIsRead) {
  testing::TempDir dir;
  // Another user's file, read directly and through a link of ours.
  write_text(dir.path() / "theirs", "their secret");
  ASSERT_EQ(::chown((dir.path() / "theirs").c_str(), 4242, 4242), 0) << std::strerror(errno);
  ASSERT_EQ(::symlink((dir.path() / "theirs").c_str(), (dir.path() / "to-theirs").c_str()), 0);
  // A FIFO, which must neither block the open nor be read.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  const struct {
    const char* name;
    int code;
  } cases[] = {{"theirs", EPERM}, {"to-theirs", EPERM}, {"fifo", EINVAL}};
  for (const auto& c : cases) {
    auto read = read_secret_file(dir.path() / c.name);
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_EQ(read.error().step, SecretFileError::Step::open) << c.name;
    EXPECT_EQ(read.error().code.value(), c.code) << c.name;
  }
}

}  // namespace
}  // namespace velmor::platform

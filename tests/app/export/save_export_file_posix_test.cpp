// Writing an export into a folder the user may not write (POSIX modes; as root, in a child
// under an unprivileged uid), and the path texts of POSIX paths, which are bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "save_export_file_fixture.hpp"

namespace velmor::app {
namespace {

// The fixture under a name of its own: its class is this file's, not the portable file's.
class SaveExportFilePosixTest : public SaveExportFileTest {};

TEST_F(SaveExportFilePosixTest, AFolderTheUserMayNotWriteNamesTheRefusedTemporaryFile) {
  ASSERT_EQ(::chmod(folder.path().c_str(), 0555), 0);
  const fs::path target = folder.path() / "export.json";
  std::string text;
  if (::geteuid() == 0) {
    // root writes anywhere: the write runs in a child under an unprivileged uid.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(out[0]);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      const auto outcome = write_export_file(target, text_bytes("x"));
      const std::string message = outcome ? "saved" : outcome.error().message();
      (void)!::write(out[1], message.data(), message.size());
      ::_exit(0);
    }
    ::close(out[1]);
    char buffer[512];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  } else {
    const auto outcome = write_export_file(target, text_bytes("x"));
    ASSERT_FALSE(outcome);
    text = outcome.error().message();
  }
  ::chmod(folder.path().c_str(), 0700);
  const std::regex expected(
      "Permission denied \\(os error 13\\) at path \"" +
      std::regex_replace(folder.path().string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
      "/\\.tmp[A-Za-z0-9]{6}\"");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
  EXPECT_TRUE(names_in(folder.path()).empty());
}

TEST(PathSuffixTest, QuotesThePathAsAStringLiteral) {
  const struct {
    std::string path;
    std::string suffix;
  } cases[] = {
      {"/tmp/a b/export.json", R"( at path "/tmp/a b/export.json")"},
      {"/tmp/back\\slash\"quote", R"( at path "/tmp/back\\slash\"quote")"},
      {"/tmp/line\nfeed\ttab", R"( at path "/tmp/line\nfeed\ttab")"},
      {"/tmp/bell\x07", R"( at path "/tmp/bell\u{7}")"},
      {"/tmp/\xC3\xA9t\xC3\xA9", " at path \"/tmp/\xC3\xA9t\xC3\xA9\""},
      {"/tmp/bad\xFF", R"( at path "/tmp/bad\xFF")"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_suffix(c.path), c.suffix) << c.path;
}

}  // namespace
}  // namespace velmor::app

// The program's start without XDG_RUNTIME_DIR: its sockets live in a private folder of the
// user's home, and a folder there that is not private to the user ends the start with one line
// and an exit code, never an abort.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "shell_fixture.hpp"

namespace velmor::testing {
namespace {

using namespace std::chrono_literals;

// An empty XDG_RUNTIME_DIR counts as unset.
const Env kNoRuntimeDir = {{"XDG_RUNTIME_DIR", ""}};

bool is_socket_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The switchboard's socket in `dir` (velmor-kvx-<32 hex digits>), once the program has made it.
std::filesystem::path wait_for_switchboard(const std::filesystem::path& dir) {
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("velmor-kvx-", 0) == 0 && name.size() == 43 && is_socket_file(entry.path())) {
        return entry.path();
      }
    }
  }
  return {};
}

TEST(RuntimeFolder, WithoutXdgRuntimeDirTheProgramsSocketsAreInItsFolderInTheHome) {
  ShellSession session;
  AppProcess app(session, {"--background"}, kNoRuntimeDir);
  app.wait_set_up();
  const auto run = session.home() / ".velmor" / "run";
  struct stat st {};
  ASSERT_EQ(::lstat(run.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(is_socket_file(run / "com.kaldrith.velmor" / "instance.sock"));
  EXPECT_FALSE(wait_for_switchboard(run).empty()) << "the switchboard was not claimed";
  // A second start finds the first through the same folder and hands itself over.
  EXPECT_EQ(run_tool({VELMOR_APP_PATH}, session.env(kNoRuntimeDir), 30s).exit_code, 0);
}

TEST(RuntimeFolder, AFolderThatIsNotPrivateToTheUserEndsTheStartWithOneLine) {
  const struct {
    const char* what;
    uid_t owner;
    mode_t mode;
  } cases[] = {
      {"another user's folder", 4242, 0700},
      {"a folder others may enter", ::geteuid(), 0755},
  };
  for (const auto& c : cases) {
    ShellSession session;
    const auto run = session.home() / ".velmor" / "run";
    std::filesystem::create_directories(run);
    ASSERT_EQ(::chmod(run.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(run.c_str(), c.owner, c.owner), 0) << std::strerror(errno);
    AppProcess app(session, {}, kNoRuntimeDir);
    const ExitResult end = app.wait_exit();
    EXPECT_FALSE(end.timed_out) << c.what;
    EXPECT_EQ(end.term_signal, 0) << c.what;
    EXPECT_EQ(end.exit_code, 1) << c.what;
    EXPECT_EQ(end.err, "error while running Velmor: single-instance folder " + run.string() +
                           " is not a private folder of this user\n")
        << c.what;
  }
}

}  // namespace
}  // namespace velmor::testing

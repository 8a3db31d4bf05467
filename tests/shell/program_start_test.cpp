// What a start of the real program does before it uses the user's files: a program folder of
// another user ends it with one line, what killed writers left in it goes, and the running program
// keeps its memory out of core files.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "shell_fixture.hpp"

namespace velmor::testing {
namespace {

TEST(ProgramStart, AProgramFolderOfAnotherUserEndsTheStartWithOneLine) {
  ShellSession session;
  const auto folder = session.home() / ".velmor";
  std::filesystem::create_directories(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  ASSERT_EQ(::chown(folder.c_str(), 4242, 4242), 0) << std::strerror(errno);
  AppProcess app(session, {"--background"});
  const ExitResult end = app.wait_exit();
  EXPECT_FALSE(end.timed_out);
  EXPECT_EQ(end.term_signal, 0);
  EXPECT_EQ(end.exit_code, 1);
  EXPECT_EQ(end.err, "error while running Velmor: the program folder " + folder.string() +
                         " is not owned by this user\n");
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u) << "another user's folder is left as it was";
}

TEST(ProgramStart, TemporaryFilesThatKilledWritersLeftAreRemoved) {
  ShellSession session;
  const auto folder = session.home() / ".velmor";
  std::filesystem::create_directories(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  const auto left = folder / ".tmpK1lled";
  std::ofstream(left) << "vlxp1:a key of a write that never finished";
  AppProcess app(session, {"--background"});
  app.wait_set_up();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::filesystem::exists(left) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(std::filesystem::exists(left));
}

TEST(ProgramStart, TheRunningProgramHasACoreLimitOfZero) {
  // Started with cores allowed as far as the hard limit lets them.
  rlimit given{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &given), 0);
  rlimit allowed = given;
  allowed.rlim_cur = allowed.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &allowed), 0);
  ShellSession session;
  AppProcess app(session, {"--background"});
  ::setrlimit(RLIMIT_CORE, &given);
  if (allowed.rlim_cur == 0) GTEST_SKIP() << "this system allows no core files at all";
  app.wait_set_up();
  std::ifstream limits("/proc/" + std::to_string(app.pid()) + "/limits");
  std::string line;
  std::string core;
  while (std::getline(limits, line)) {
    if (line.rfind("Max core file size", 0) == 0) core = line;
  }
  ASSERT_FALSE(core.empty());
  // "Max core file size  <soft>  <hard>  bytes"
  std::istringstream fields(core.substr(std::string("Max core file size").size()));
  std::string soft;
  fields >> soft;
  EXPECT_EQ(soft, "0") << core;
}

}  // namespace
}  // namespace velmor::testing

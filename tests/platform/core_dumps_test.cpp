// A process that forbids core dumps stays out of core files when it crashes, whatever limit it
// was started with; one that does not (the control) leaves a core where the system writes them.
#include "velmor/platform/core_dumps.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "velmor/testing/temp_home.hpp"

namespace velmor::platform {
namespace {

// Exit codes of the crashing child when a check fails before the crash.
constexpr int kStillDumpable = 10;
constexpr int kLimitKept = 11;
constexpr int kCallFailed = 12;

// A child in `dir` that allows cores as far as its hard limit lets it, optionally forbids them,
// then aborts. Its wait status.
int crash_in(const std::filesystem::path& dir, bool forbid) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(1);
    rlimit limit{};
    ::getrlimit(RLIMIT_CORE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_CORE, &limit);
    if (forbid) {
      if (!forbid_core_dumps()) ::_exit(kCallFailed);
      if (::prctl(PR_GET_DUMPABLE) != 0) ::_exit(kStillDumpable);
      ::getrlimit(RLIMIT_CORE, &limit);
      if (limit.rlim_cur != 0) ::_exit(kLimitKept);
    }
    std::signal(SIGABRT, SIG_DFL);
    std::abort();
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

bool holds_a_core(const std::filesystem::path& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind("core", 0) == 0) return true;
  }
  return false;
}

TEST(CoreDumps, AForbiddingProcessLeavesNoCoreWhenItCrashes) {
  testing::TempDir dir;
  const int status = crash_in(dir.path(), /*forbid=*/true);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit code " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_FALSE(WCOREDUMP(status));
  EXPECT_FALSE(holds_a_core(dir.path()));

  // The control: the same crash without the call dumps a core where the system is set to.
  testing::TempDir control;
  const int dumped = crash_in(control.path(), /*forbid=*/false);
  ASSERT_TRUE(WIFSIGNALED(dumped));
  if (!WCOREDUMP(dumped)) GTEST_SKIP() << "this system writes no core files at all";
}

}  // namespace
}  // namespace velmor::platform

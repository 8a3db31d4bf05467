// Starting a program found on PATH without a shell and waiting for it, with a time limit.
#include "velmor/platform/program_run.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "velmor/testing/scoped_env.hpp"
#include "velmor/testing/temp_home.hpp"

namespace velmor::platform {
namespace {

// Each test writes small shell scripts into a temporary folder and runs them by bare name, with
// PATH naming that folder alone. The folder must be declared before the PATH override, which reads
// its path; destruction then runs in reverse, ending the override before the folder goes. Scripts
// can't find ordinary tools by name, so they use shell built-ins or absolute paths.
class ProgramRunTest : public ::testing::Test {
 protected:
  void add_program(const char* name, const std::string& body) {
    const auto path = bin.path() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
  }
  testing::TempDir bin;
  testing::ScopedEnv path{"PATH", bin.path().c_str()};
};

TEST_F(ProgramRunTest, ArgumentsReachTheProgramUnreadByAShellAndItsCodeComesBack) {
  const auto out = bin.path() / "out";
  add_program("echo-args", "printf '%s|' \"$@\" > '" + out.string() + "'; exit 7");
  auto ran = run_program_and_wait("echo-args", {"a b", "$HOME;`x`", ""}, std::chrono::seconds(30));
  ASSERT_TRUE(ran.ok()) << ran.error().message();
  EXPECT_EQ(ran->code, 7);
  EXPECT_FALSE(ran->still_running);
  std::ifstream in(out);
  // printf repeats its format for each argument, so the empty third one still adds a "|".
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a b|$HOME;`x`||");
}

TEST_F(ProgramRunTest, AMissingOrUnrunnableProgramIsTheSystemError) {
  auto missing = run_program_and_wait("no-such-program", {}, std::chrono::seconds(5));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  std::ofstream(bin.path() / "not-executable") << "x";
  ::chmod((bin.path() / "not-executable").c_str(), 0600);
  EXPECT_FALSE(run_program_and_wait("not-executable", {}, std::chrono::seconds(5)).ok());
}

TEST_F(ProgramRunTest, AProgramStillRunningAtTheLimitIsLeftRunning) {
  // It outlives a limit of zero.
  add_program("waits", "exec /bin/sleep 5");
  // Reaching the limit is a successful result with still_running set, not an error.
  auto ran = run_program_and_wait("waits", {}, std::chrono::milliseconds(0));
  ASSERT_TRUE(ran.ok()) << ran.error().message();
  EXPECT_TRUE(ran->still_running);
}

}  // namespace
}  // namespace velmor::platform

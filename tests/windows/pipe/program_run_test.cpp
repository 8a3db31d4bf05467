// Starting a program on Windows: each argument arrives as one word, unchanged, whatever quotes,
// backslashes, spaces or shell characters it holds (no shell reads them); the exit code comes
// back; a missing program fails; a program still running at the limit is left running.

#include <windows.h>
// After <windows.h>:
#include <gtest/gtest.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "own_child.hpp"
#include "velmor/platform/program_run.hpp"

namespace velmor::platform {
namespace {

const std::vector<std::string> kArguments = {
    "a b", "quote\"inside", "trailing\\", "back\\\\\"slash", "", "$HOME;`x`&|<>^%PATH%", "plain"};

// The child's part: exits 7 when its arguments after the filter are exactly kArguments, 3 if
// not; with "wait:<event name>" it first waits until the parent sets that event.
TEST(ProgramRunChild, ChecksItsArguments) {
  const auto mode = testing::child_argument();
  if (!mode) GTEST_SKIP() << "run by ProgramRun.*";
  if (mode->rfind("wait:", 0) == 0) {
    const HANDLE release = ::CreateEventA(nullptr, TRUE, FALSE, mode->substr(5).c_str());
    ::WaitForSingleObject(release, 60000);
    ::CloseHandle(release);
  }
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> got;
  for (int i = 2; i < argc; ++i) {
    const std::wstring w(argv[i]);
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr,
                                        0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                          nullptr);
    got.push_back(s);
  }
  ::LocalFree(argv);
  ::ExitProcess(got == kArguments ? 7 : 3);
}

std::string self() {
  const std::wstring w = testing::own_program();
  return std::string(w.begin(), w.end());
}

TEST(ProgramRun, EveryArgumentArrivesAsOneUnchangedWordAndTheExitCodeComesBack) {
  ::SetEnvironmentVariableA("VELMOR_PIPE_CHILD", "check");
  std::vector<std::string> arguments = {"--gtest_filter=ProgramRunChild.ChecksItsArguments"};
  arguments.insert(arguments.end(), kArguments.begin(), kArguments.end());
  auto ran = run_program_and_wait(self(), arguments, std::chrono::seconds(60));
  ::SetEnvironmentVariableA("VELMOR_PIPE_CHILD", nullptr);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_FALSE(ran->still_running);
  EXPECT_EQ(ran->code, 7);
}

TEST(ProgramRun, AMissingProgramFailsAndOneStillRunningAtTheLimitIsLeft) {
  auto missing = run_program_and_wait("velmor-no-such-program", {}, std::chrono::seconds(5));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().value(), ERROR_FILE_NOT_FOUND);

  // A bare name is found in the system folder.
  auto found = run_program_and_wait("cmd", {"/c", "exit 4"}, std::chrono::seconds(60));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->code, 4);

  // The child waits for this event, which is set once the call has returned.
  const std::string event = "velmor-program-run-" + std::to_string(::GetCurrentProcessId());
  const HANDLE release = ::CreateEventA(nullptr, TRUE, FALSE, event.c_str());
  ::SetEnvironmentVariableA("VELMOR_PIPE_CHILD", ("wait:" + event).c_str());
  auto waiting = run_program_and_wait(self(), {"--gtest_filter=ProgramRunChild.ChecksItsArguments"},
                                      std::chrono::milliseconds(0));
  ::SetEnvironmentVariableA("VELMOR_PIPE_CHILD", nullptr);
  ASSERT_TRUE(waiting) << waiting.error().message();
  EXPECT_TRUE(waiting->still_running);
  ::SetEvent(release);
  ::CloseHandle(release);
}

}  // namespace
}  // namespace velmor::platform

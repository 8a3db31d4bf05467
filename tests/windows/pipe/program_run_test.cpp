// Starting a program on Windows: each argument arrives as one word, unchanged, whatever quotes,
// backslashes, spaces or shell characters it holds (no shell reads them); the exit code comes
// back; a missing program fails; a program still running at the limit is left running; the child
// gets this process's standard handles and no other inheritable handle.

#include <windows.h>
// After <windows.h>:
#include <gtest/gtest.h>
#include <shellapi.h>

#include <cstdint>
#include <string>
#include <vector>

#include "own_child.hpp"
#include "velmor/platform/program_run.hpp"

namespace velmor::platform {
namespace {

const std::vector<std::string> kArguments = {
    "a b", "quote\"inside", "trailing\\", "back\\\\\"slash", "", "$HOME;`x`&|<>^%PATH%", "plain"};

// The child's part: exits 7 when its arguments after the filter are exactly kArguments, 3 if
// not; with "wait:<event name>" it first sets the event "<event name>-ready", once it holds the
// event of that name, and waits until the parent sets it.
TEST(ProgramRunChild, ChecksItsArguments) {
  const auto mode = testing::child_argument();
  if (!mode) GTEST_SKIP() << "run by ProgramRun.*";
  if (mode->rfind("wait:", 0) == 0) {
    const std::string name = mode->substr(5);
    const HANDLE release = ::CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    const HANDLE ready = ::CreateEventA(nullptr, TRUE, FALSE, (name + "-ready").c_str());
    ::SetEvent(ready);
    ::CloseHandle(ready);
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

  // The child waits for this event, which is set once the call has returned and the child holds
  // it (an event nobody holds any more would be gone, and the child would wait for a new one).
  const std::string event = "velmor-program-run-" + std::to_string(::GetCurrentProcessId());
  const HANDLE release = ::CreateEventA(nullptr, TRUE, FALSE, event.c_str());
  const HANDLE ready = ::CreateEventA(nullptr, TRUE, FALSE, (event + "-ready").c_str());
  ::SetEnvironmentVariableA("VELMOR_PIPE_CHILD", ("wait:" + event).c_str());
  auto waiting = run_program_and_wait(self(), {"--gtest_filter=ProgramRunChild.ChecksItsArguments"},
                                      std::chrono::milliseconds(0));
  ::SetEnvironmentVariableA("VELMOR_PIPE_CHILD", nullptr);
  ASSERT_TRUE(waiting) << waiting.error().message();
  EXPECT_TRUE(waiting->still_running);
  EXPECT_EQ(::WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);
  ::SetEvent(release);
  ::CloseHandle(ready);
  ::CloseHandle(release);
}

// The child's part: writes on its standard output whether the semaphore whose handle value it is
// given is open in it (this test's semaphore has a count of 5), and exits 7.
TEST(ProgramRunChild, ReportsWhatItInherited) {
  const auto mode = testing::child_argument();
  if (!mode || mode->rfind("inherit:", 0) != 0) GTEST_SKIP() << "run by ProgramRun.*";
  const auto value = static_cast<std::uintptr_t>(std::stoull(mode->substr(8)));
  LONG previous = -1;
  const bool inherited =
      ::ReleaseSemaphore(reinterpret_cast<HANDLE>(value), 1, &previous) && previous == 5;
  const std::string text = inherited ? "[semaphore inherited]\n" : "[semaphore not inherited]\n";
  DWORD wrote = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
              &wrote, nullptr);
  ::ExitProcess(7);
}

TEST(ProgramRun, TheChildGetsTheStandardHandlesAndNoOtherInheritableHandle) {
  // An inheritable handle that this process holds while it starts the program.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE semaphore = ::CreateSemaphoreA(&inheritable, 5, 10, nullptr);
  ASSERT_NE(semaphore, nullptr);
  // Standard output is a pipe that is not inheritable itself: the child still gets it.
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 1 << 20));
  const HANDLE own_output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ::SetStdHandle(STD_OUTPUT_HANDLE, write_end);
  ::SetEnvironmentVariableA(
      "VELMOR_PIPE_CHILD",
      ("inherit:" + std::to_string(reinterpret_cast<std::uintptr_t>(semaphore))).c_str());
  auto ran = run_program_and_wait(self(), {"--gtest_filter=ProgramRunChild.ReportsWhatItInherited"},
                                  std::chrono::seconds(60));
  ::SetEnvironmentVariableA("VELMOR_PIPE_CHILD", nullptr);
  ::SetStdHandle(STD_OUTPUT_HANDLE, own_output);
  ::CloseHandle(write_end);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->code, 7);
  // The child has ended and this process holds no write end any more: the pipe reaches its end,
  // which it would not while any copy of the write end were left open.
  std::string output;
  char chunk[4096];
  DWORD got = 0;
  while (::ReadFile(read_end, chunk, sizeof chunk, &got, nullptr) && got > 0) {
    output.append(chunk, got);
  }
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  ::CloseHandle(read_end);
  ::CloseHandle(semaphore);
  EXPECT_NE(output.find("[semaphore not inherited]"), std::string::npos) << output;
}

}  // namespace
}  // namespace velmor::platform

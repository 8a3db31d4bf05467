// The process image on Windows: the running executable's path, the arguments in UTF-8 whatever
// the code page, and the restart: a new process of the executable with the same arguments, no
// handle of the old one but the standard ones, and the old one ended with 0.

#include <windows.h>
// After <windows.h>:
#include <gtest/gtest.h>
#include <winternl.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "own_child.hpp"
#include "velmor/platform/process_image.hpp"

namespace velmor::platform {
namespace {

using velmor::testing::child_argument;
using velmor::testing::own_program;
using velmor::testing::OwnChild;

// Arguments that only the UTF-16 command line holds whole.
const std::vector<std::string> kWords = {"--restarted", "gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80",
                                         "a \"b\" c\\", ""};

std::string narrow(const std::wstring& wide) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

TEST(ProcessImageWin, TheRunningExecutableIsTheLoadedModule) {
  auto path = running_executable_path();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(path->native(), own_program());
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(executable_suffix(), ".exe");
}

// Whether `handle` is a handle of this process to the named object `name` (`Local\...`), by the
// object's own name as the system gives it.
bool names_object(HANDLE handle, const std::string& name) {
  DWORD flags = 0;
  if (!::GetHandleInformation(handle, &flags)) return false;
  std::vector<unsigned char> buffer(4096);
  ULONG size = 0;
  if (::NtQueryObject(handle, static_cast<OBJECT_INFORMATION_CLASS>(1), buffer.data(),
                      static_cast<ULONG>(buffer.size()), &size) != 0) {
    return false;
  }
  const auto* text = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
  const std::wstring object(text->Buffer, text->Length / sizeof(wchar_t));
  const std::string leaf = name.substr(name.find('\\') + 1);
  return narrow(object).ends_with(leaf);
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  for (std::size_t bar; (bar = text.find('|', start)) != std::string::npos; start = bar + 1) {
    words.push_back(text.substr(start, bar - start));
  }
  words.push_back(text.substr(start));
  return words;
}

// The child's two parts: "restart|0|<event>|<report file>" replaces itself with the second part,
// which finds "replaced|<a handle's value>|<event>|<report file>" in its environment, writes what
// it saw to the report file and sets the named event.
TEST(ProcessImageChild, Run) {
  const auto task = child_argument();
  if (!task) GTEST_SKIP() << "runs only as a test's child process";
  const auto words = split(*task);
  if (words.size() != 4) ::ExitProcess(6);
  const std::string& kind = words[0];
  const std::string& handle_text = words[1];
  const std::string& event_name = words[2];
  const std::string& report = words[3];
  if (kind == "restart") {
    // A handle that a child could inherit: the restart must not hand it on. It names an event
    // of a name of its own, so that the new process can tell it from a handle of its own that
    // happens to have the same value.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE event = ::CreateEventA(&inheritable, TRUE, FALSE, (event_name + "-inheritable").c_str());
    const std::string next = "replaced|" + std::to_string(reinterpret_cast<std::uintptr_t>(event)) +
                             "|" + event_name + "|" + report;
    ::SetEnvironmentVariableA("VELMOR_PIPE_CHILD", next.c_str());
    std::vector<std::string> arguments = {narrow(own_program()),
                                          "--gtest_filter=ProcessImageChild.Run"};
    arguments.insert(arguments.end(), kWords.begin(), kWords.end());
    const ClientError failed = replace_process_image(own_program(), arguments);
    std::fprintf(stderr, "%s\n", failed.message().c_str());
    ::ExitProcess(7);
  }
  std::ofstream out(report, std::ios::binary);
  auto arguments = process_arguments(0, nullptr);
  for (std::size_t i = 1; i < arguments.size(); ++i) out << arguments[i] << '\n';
  const auto inherited = reinterpret_cast<HANDLE>(std::stoull(handle_text));
  out << (names_object(inherited, event_name + "-inheritable") ? "inherited" : "not inherited")
      << '\n';
  out.close();
  HANDLE done = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, event_name.c_str());
  ::SetEvent(done);
  ::ExitProcess(0);
}

TEST(ProcessImageWin, TheRestartStartsTheExecutableAgainWithTheArgumentsAndOnlyStandardHandles) {
  wchar_t folder[MAX_PATH];
  ASSERT_GT(::GetTempPathW(MAX_PATH, folder), 0u);
  const std::string report =
      narrow(folder) + "velmor-restart-" + std::to_string(::GetCurrentProcessId()) + ".txt";
  const std::wstring report_wide(std::filesystem::path(report).native());
  ::DeleteFileW(report_wide.c_str());
  const std::string event_name =
      "Local\\velmor-restart-test-" + std::to_string(::GetCurrentProcessId());
  HANDLE done = ::CreateEventA(nullptr, TRUE, FALSE, event_name.c_str());
  ASSERT_NE(done, nullptr);

  OwnChild first("ProcessImageChild.Run", "restart|0|" + event_name + "|" + report);
  ASSERT_TRUE(first.started());
  EXPECT_EQ(first.wait(), 0u) << "the old process ends with 0 once the new one has started";

  // The new process is no child of ours: it says through the named event when its report is
  // whole.
  ASSERT_EQ(::WaitForSingleObject(done, 60000), WAIT_OBJECT_0);
  ::CloseHandle(done);
  std::ifstream in(report, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  in.close();
  std::vector<std::string> expected(kWords.begin(), kWords.end());
  expected.insert(expected.begin(), "--gtest_filter=ProcessImageChild.Run");
  expected.push_back("not inherited");
  EXPECT_EQ(lines, expected);
  ::DeleteFileW(report_wide.c_str());
}

}  // namespace
}  // namespace velmor::platform

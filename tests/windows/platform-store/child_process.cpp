/*
 * Runs this test program a second time as a child process and steers it from the parent. The
 * constructor puts the task in an environment variable just long enough for the child to inherit
 * it, and `child_task` reads it back on the child's side. After that the two sides meet on named
 * events, and the process handle tells the parent when the child has ended.
 */
#include "child_process.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velmor::platform::testing {

std::wstring child_task() {
  wchar_t buffer[4096];
  const DWORD n = ::GetEnvironmentVariableW(L"VELMOR_STORE_CHILD", buffer, 4096);
  // When the buffer is too small, the call returns the size it needs and not a length, so 4096 or
  // more counts as no task.
  if (n == 0 || n >= 4096) return {};
  return std::wstring(buffer, n);
}

ChildProcess::ChildProcess(const std::wstring& task) {
  std::vector<wchar_t> self(32768);
  const DWORD n = ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
  if (n == 0) return;
  std::wstring command = L"\"" + std::wstring(self.data(), n) + L"\" --gtest_filter=StoreChild.Run";
  // The child inherits the environment as it is at the start.
  ::SetEnvironmentVariableW(L"VELMOR_STORE_CHILD", task.c_str());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // CreateProcessW may write into the command line, so it gets the string's own mutable buffer.
  const BOOL ok = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &startup, &info);
  ::SetEnvironmentVariableW(L"VELMOR_STORE_CHILD", nullptr);
  if (!ok) return;
  ::CloseHandle(info.hThread);
  process_ = info.hProcess;
}

ChildProcess::~ChildProcess() {
  if (process_ == nullptr) return;
  if (::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) kill();
  ::CloseHandle(process_);
}

bool ChildProcess::wait_for(const std::wstring& event_name) {
  HANDLE event = named_event(event_name);
  HANDLE both[2] = {event, process_};
  // The limit only keeps a broken child from holding the suite; the test's own wait is for the
  // state.
  const DWORD got = ::WaitForMultipleObjects(2, both, FALSE, 120000);
  ::CloseHandle(event);
  // If both handles are signalled, the lower index wins: an event set just before the child ended
  // still gives true. A timeout gives false.
  return got == WAIT_OBJECT_0;
}

DWORD ChildProcess::wait_exit() {
  ::WaitForSingleObject(process_, 120000);
  DWORD code = 0;
  ::GetExitCodeProcess(process_, &code);
  return code;
}

void ChildProcess::kill() {
  ::TerminateProcess(process_, 9);
  ::WaitForSingleObject(process_, INFINITE);
}

HANDLE named_event(const std::wstring& name) {
  return ::CreateEventW(nullptr, TRUE, FALSE, name.c_str());
}

std::wstring unique_name(const std::wstring& what) {
  static unsigned counter = 0;
  return L"Local\\velmor-store-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + what +
         L"-" + std::to_wstring(++counter);
}

}  // namespace velmor::platform::testing

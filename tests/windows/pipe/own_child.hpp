#pragma once
// Runs this test program again as a second process that plays one part of a test: the child runs
// only the case `filter`, with the environment variable VELMOR_PIPE_CHILD set to `argument`; a
// child case skips itself unless that variable is set.

#include <windows.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace velmor::testing {

inline std::optional<std::string> child_argument() {
  const char* value = std::getenv("VELMOR_PIPE_CHILD");
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

inline std::wstring own_program() {
  std::vector<wchar_t> self(32768);
  const DWORD n = ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
  return std::wstring(self.data(), n);
}

// A process started from `command_line` with the test's standard handles (none inherited);
// ended by the destructor if it still runs. `wait` gives its exit code.
class StartedProcess {
 public:
  explicit StartedProcess(std::wstring command_line) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    started_ = ::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                nullptr, &startup, &info_) != FALSE;
  }
  StartedProcess(const StartedProcess&) = delete;
  StartedProcess& operator=(const StartedProcess&) = delete;
  ~StartedProcess() {
    if (!started_) return;
    if (::WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT) {
      ::TerminateProcess(info_.hProcess, 99);
    }
    ::CloseHandle(info_.hThread);
    ::CloseHandle(info_.hProcess);
  }

  bool started() const { return started_; }
  DWORD process_id() const { return info_.dwProcessId; }
  // The exit code; 259 (STILL_ACTIVE) if it did not end within `ms`.
  DWORD wait(DWORD ms = 60000) {
    DWORD code = STILL_ACTIVE;
    if (::WaitForSingleObject(info_.hProcess, ms) == WAIT_OBJECT_0) {
      ::GetExitCodeProcess(info_.hProcess, &code);
    }
    return code;
  }

 private:
  bool started_ = false;
  PROCESS_INFORMATION info_{};
};

// The command line of this test program (or a copy of it, `program`) that runs only the case
// `filter`; sets VELMOR_PIPE_CHILD to `argument` for the start, which OwnChild then clears.
inline std::wstring child_command_line(const std::string& filter, const std::string& argument,
                                       const std::wstring& program) {
  ::SetEnvironmentVariableA("VELMOR_PIPE_CHILD", argument.c_str());
  return L"\"" + program + L"\" --gtest_filter=" + std::wstring(filter.begin(), filter.end());
}

class OwnChild : public StartedProcess {
 public:
  OwnChild(const std::string& filter, const std::string& argument,
           const std::wstring& program = own_program())
      : StartedProcess(child_command_line(filter, argument, program)) {
    ::SetEnvironmentVariableA("VELMOR_PIPE_CHILD", nullptr);
  }
};

// A pipe name of this test run alone.
inline std::wstring unique_pipe_name(const wchar_t* what) {
  return std::wstring(LR"(\\.\pipe\velmor-test-)") + what + L"-" +
         std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(::GetTickCount64());
}

}  // namespace velmor::testing

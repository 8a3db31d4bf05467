// The running executable and the restart on Windows. There is no exec: the restart starts the
// executable as a new process, with the same arguments quoted as CommandLineToArgvW reads them
// back, no shell and only the standard handles inherited, and then ends this process with 0, as
// an exec that left nothing of the old image would. The single instance and the switchboard's
// pipe are let go by the exit steps before, so the new process can claim both.

#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include <cstdlib>
#include <vector>

#include "velmor/platform/command_line.hpp"
#include "velmor/platform/process_image.hpp"
#include "velmor/platform/process_start.hpp"
#include "win32_text.hpp"

namespace velmor::platform {

Result<std::filesystem::path> running_executable_path() {
  // The path may be longer than MAX_PATH: the buffer grows until the name fits.
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      return err(ClientError::io("find the running executable", win32::last_error_code()));
    }
    if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
    if (buffer.size() >= 32768) {
      return err(ClientError::io("find the running executable",
                                 win32::error_code(ERROR_INSUFFICIENT_BUFFER)));
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::vector<std::string> process_arguments(int argc, char** argv) {
  int count = 0;
  win32::LocalPtr<LPWSTR> words(::CommandLineToArgvW(::GetCommandLineW(), &count));
  std::vector<std::string> out;
  if (!words) return std::vector<std::string>(argv, argv + argc);
  for (int i = 0; i < count; ++i) {
    // A word that is not valid UTF-16 keeps the code page's form the run time gave.
    auto text = win32::narrow(words.get()[i]);
    if (!text && i < argc) text = argv[i];
    out.push_back(text ? std::move(*text) : std::string());
  }
  return out;
}

std::string_view executable_suffix() {
  return ".exe";
}

ClientError replace_process_image(const std::filesystem::path& executable,
                                  const std::vector<std::string>& arguments) {
  std::wstring line;
  for (const auto& argument : arguments) {
    auto wide = win32::widen(argument);
    if (!wide)
      return ClientError("start " + win32::path_text(executable) +
                         ": an argument is not valid UTF-8");
    if (!line.empty()) line += L' ';
    line += command_line_word(*wide);
  }
  const StandardHandles own{::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                            ::GetStdHandle(STD_ERROR_HANDLE)};
  auto started = start_process(executable.native(), std::move(line), own, 0);
  if (!started) return ClientError::io("start " + win32::path_text(executable), started.error());
  std::_Exit(0);
}

}  // namespace velmor::platform

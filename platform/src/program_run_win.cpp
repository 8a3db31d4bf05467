// A program is started with CreateProcessW, never through a shell: the command line is built by
// the quoting rules that CommandLineToArgvW and the C run time read back, so that every argument
// arrives as one word, unchanged. A bare program name is looked up in the system folder and then
// along PATH, never in the current folder. The child gets this process's standard handles and no
// other handle (start_process). No console window is made.

#include <windows.h>

#include <algorithm>
#include <string>

#include "velmor/platform/command_line.hpp"
#include "velmor/platform/process_start.hpp"
#include "velmor/platform/program_run.hpp"
#include "win32_text.hpp"

namespace velmor::platform {
namespace {

std::error_code last_error() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

bool is_file(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The program's full path: a path as given; a bare name (".exe" added when it has no extension)
// from the system folder, else from the first folder of PATH that holds it.
std::wstring program_path(const std::wstring& program) {
  if (program.find_first_of(L"\\/:") != std::wstring::npos) return program;
  std::wstring name = program;
  if (name.find(L'.') == std::wstring::npos) name += L".exe";
  std::wstring folders;
  std::wstring system(MAX_PATH, L'\0');
  const UINT n = ::GetSystemDirectoryW(system.data(), MAX_PATH);
  if (n > 0 && n < MAX_PATH) folders = system.substr(0, n);
  const DWORD size = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (size > 0) {
    std::wstring path(size, L'\0');
    path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), size));
    folders += L';' + path;
  }
  std::size_t start = 0;
  while (start <= folders.size()) {
    const std::size_t end = std::min(folders.find(L';', start), folders.size());
    std::wstring folder = folders.substr(start, end - start);
    start = end + 1;
    if (folder.empty()) continue;
    if (folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
    if (is_file(folder + name)) return folder + name;
  }
  return {};
}

}  // namespace

Result<ProgramExit, std::error_code> run_program_and_wait(const std::string& program,
                                                          const std::vector<std::string>& arguments,
                                                          std::chrono::milliseconds limit) {
  // A word that is not UTF-8 could not arrive unchanged.
  const auto not_text = std::error_code(ERROR_NO_UNICODE_TRANSLATION, std::system_category());
  const auto name = win32::widen(program);
  if (!name) return err(not_text);
  const std::wstring path = program_path(*name);
  if (path.empty()) return err(std::error_code(ERROR_FILE_NOT_FOUND, std::system_category()));
  std::wstring line = command_line_word(*name);
  for (const std::string& a : arguments) {
    const auto word = win32::widen(a);
    if (!word) return err(not_text);
    line += L' ';
    line += command_line_word(*word);
  }
  auto started = start_process(path, std::move(line),
                               {::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                                ::GetStdHandle(STD_ERROR_HANDLE)},
                               CREATE_NO_WINDOW);
  if (!started) return err(started.error());
  const HANDLE process = started->process.get();
  const auto ms = limit.count() < 0 ? 0 : limit.count();
  // A limit beyond what a wait can count is no limit.
  const DWORD wait_ms = ms >= INFINITE ? INFINITE : static_cast<DWORD>(ms);
  const DWORD waited = ::WaitForSingleObject(process, wait_ms);
  if (waited == WAIT_TIMEOUT) return ProgramExit{0, true};  // left running
  if (waited != WAIT_OBJECT_0) return err(last_error());
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return err(last_error());
  return ProgramExit{static_cast<int>(code), false};
}

}  // namespace velmor::platform

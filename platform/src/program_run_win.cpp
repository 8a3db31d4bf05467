// A program is started with CreateProcessW, never through a shell: the command line is built by
// the quoting rules that CommandLineToArgvW and the C run time read back, so that every argument
// arrives as one word, unchanged. A bare program name is looked up in the system folder and then
// along PATH, never in the current folder. The child inherits the standard handles and nothing
// else: an inheritable handle that another thread of this process holds at that moment (a pipe
// end, a file, a lock) would otherwise stay open in the child as long as it runs, keeping a pipe
// from ever reaching its end or a file from being replaced. No console window is made.

#include <windows.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "velmor/platform/native_handle.hpp"
#include "velmor/platform/program_run.hpp"

namespace velmor::platform {
namespace {

std::error_code last_error() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// One argument as CommandLineToArgvW reads it back: quoted when empty or holding white space or
// a quote; inside quotes, backslashes are doubled before a quote (which is escaped) and at the end.
void append_argument(std::wstring& line, const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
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

// The standard handles as the child gets them: each open one as an inheritable duplicate, which
// is all the child inherits (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), each listed once (a handle
// serving as both output and error is one entry). Duplicates rather than the handles themselves:
// making this process's own handles inheritable would let a program that another thread starts
// meanwhile inherit them too.
class InheritedStandardHandles {
 public:
  InheritedStandardHandles() {
    const std::array<DWORD, 3> kinds = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      const HANDLE own = ::GetStdHandle(kinds[i]);
      if (own == nullptr || own == INVALID_HANDLE_VALUE) continue;
      const auto seen = std::find(originals_.begin(), originals_.end(), own);
      if (seen != originals_.end()) {
        child_[i] = listed_[static_cast<std::size_t>(seen - originals_.begin())];
        continue;
      }
      HANDLE duplicate = nullptr;
      if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &duplicate, 0, TRUE,
                             DUPLICATE_SAME_ACCESS)) {
        continue;  // one the system will not duplicate is left out, not the start refused
      }
      owned_.emplace_back(duplicate);
      originals_.push_back(own);
      listed_.push_back(duplicate);
      child_[i] = duplicate;
    }
  }

  bool any() const { return !listed_.empty(); }
  std::vector<HANDLE>& listed() { return listed_; }
  HANDLE input() const { return child_[0]; }
  HANDLE output() const { return child_[1]; }
  HANDLE error() const { return child_[2]; }

 private:
  std::vector<NativeHandle> owned_;
  std::vector<HANDLE> originals_;
  std::vector<HANDLE> listed_;
  std::array<HANDLE, 3> child_ = {nullptr, nullptr, nullptr};
};

// A process-thread attribute list that holds the handle list alone.
class HandleListAttribute {
 public:
  explicit HandleListAttribute(std::vector<HANDLE>& handles) {
    SIZE_T size = 0;
    (void)::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    initialized_ = true;
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                     handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return;
    }
    list_ = list;
  }
  HandleListAttribute(const HandleListAttribute&) = delete;
  HandleListAttribute& operator=(const HandleListAttribute&) = delete;
  ~HandleListAttribute() {
    if (initialized_) {
      ::DeleteProcThreadAttributeList(
          reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()));
    }
  }

  // None when the list could not be made (the system's error is the last one).
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<unsigned char> storage_;
  bool initialized_ = false;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

Result<ProgramExit, std::error_code> run_program_and_wait(const std::string& program,
                                                          const std::vector<std::string>& arguments,
                                                          std::chrono::milliseconds limit) {
  const std::wstring path = program_path(wide(program));
  if (path.empty()) return err(std::error_code(ERROR_FILE_NOT_FOUND, std::system_category()));
  std::wstring line;
  append_argument(line, wide(program));
  for (const std::string& a : arguments) {
    line += L' ';
    append_argument(line, wide(a));
  }
  InheritedStandardHandles inherited;
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  DWORD flags = CREATE_NO_WINDOW;
  std::optional<HandleListAttribute> attribute;
  if (inherited.any()) {
    attribute.emplace(inherited.listed());
    if (attribute->get() == nullptr) return err(last_error());
    startup.lpAttributeList = attribute->get();
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = inherited.input();
    startup.StartupInfo.hStdOutput = inherited.output();
    startup.StartupInfo.hStdError = inherited.error();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION info{};
  // Without a standard handle to give, nothing is inherited at all.
  if (!::CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, inherited.any() ? TRUE : FALSE,
                        flags, nullptr, nullptr, &startup.StartupInfo, &info)) {
    return err(last_error());
  }
  const NativeHandle process(info.hProcess);
  const NativeHandle thread(info.hThread);
  const auto ms = limit.count() < 0 ? 0 : limit.count();
  // A limit beyond what a wait can count is no limit.
  const DWORD wait_ms = ms >= INFINITE ? INFINITE : static_cast<DWORD>(ms);
  const DWORD waited = ::WaitForSingleObject(info.hProcess, wait_ms);
  if (waited == WAIT_TIMEOUT) return ProgramExit{0, true};  // left running
  if (waited != WAIT_OBJECT_0) return err(last_error());
  DWORD code = 0;
  if (!::GetExitCodeProcess(info.hProcess, &code)) return err(last_error());
  return ProgramExit{static_cast<int>(code), false};
}

}  // namespace velmor::platform

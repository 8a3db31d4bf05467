// The running executable on Windows: the module file of the process (GetModuleFileNameW), with
// links resolved through the file it names (GetFinalPathNameByHandleW). Windows has no exec that
// keeps the process: the restart into an installed update belongs to the install of Windows,
// which starts the new program itself; here a replacement is refused.

#include <windows.h>

#include <vector>

#include "velmor/platform/process_image.hpp"
#include "win32_text.hpp"

namespace velmor::platform {

Result<std::filesystem::path> running_executable_path() {
  constexpr const char* kStep = "find the running executable";
  std::vector<wchar_t> name(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (n == 0) return err(ClientError::io(kStep, win32::last_error_code()));
    if (n < name.size()) {
      name.resize(n);
      break;
    }
    name.resize(name.size() * 2);  // cut off: a longer path
  }
  const std::wstring module(name.begin(), name.end());
  const win32::Handle file(
      ::CreateFileW(module.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return std::filesystem::path(module);
  std::wstring resolved(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(file.get(), resolved.data(),
                                                static_cast<DWORD>(resolved.size()), 0);
    if (n == 0) return std::filesystem::path(module);
    if (n < resolved.size()) {
      resolved.resize(n);
      break;
    }
    resolved.resize(n);  // the size needed, terminator included
  }
  // The final path comes in its long form, `\\?\C:\...` (`\\?\UNC\server\...` for a share).
  constexpr std::wstring_view kLong = L"\\\\?\\";
  constexpr std::wstring_view kLongUnc = L"\\\\?\\UNC\\";
  if (resolved.starts_with(kLongUnc)) return std::filesystem::path(L"\\\\" + resolved.substr(8));
  if (resolved.starts_with(kLong)) return std::filesystem::path(resolved.substr(4));
  return std::filesystem::path(resolved);
}

ClientError replace_process_image(const std::filesystem::path& executable,
                                  const std::vector<std::string>&) {
  return ClientError("start " + win32::path_text(executable) +
                     ": replacing the running program is not available on Windows");
}

}  // namespace velmor::platform

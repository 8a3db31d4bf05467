// The file is opened (links followed, as any open does) and the system names what it opened:
// GetFinalPathNameByHandleW gives the path of the file itself, `\\?\` and the drive's letter
// first. What was opened must be a plain file: no folder, and no reparse point left.

#include <windows.h>

#include <vector>

#include "velmor/platform/canonical_file.hpp"
#include "win32_text.hpp"

namespace velmor::platform {

std::optional<std::filesystem::path> canonical_regular_file(const std::filesystem::path& path) {
  win32::Handle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return std::nullopt;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag) ||
      (tag.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return std::nullopt;
  }
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n =
        ::GetFinalPathNameByHandleW(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
    buffer.resize(n + 1);
  }
}

}  // namespace velmor::platform

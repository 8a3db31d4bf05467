// Appending on Windows: a handle with append access alone (FILE_APPEND_DATA), so that every
// write lands at the end of the file whatever other handles write meanwhile.

#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "velmor/platform/append_file.hpp"
#include "win32_text.hpp"

namespace velmor::platform {
namespace {

AppendFailure at_open(std::error_code ec) {
  return AppendFailure{AppendFailure::Step::open, ec};
}

}  // namespace

std::optional<AppendFailure> append_to_file(const std::filesystem::path& path,
                                            std::span<const std::uint8_t> bytes) {
  auto descriptor = win32::owner_only_descriptor(false);
  if (!descriptor) return at_open(win32::last_error_code());
  SECURITY_ATTRIBUTES security{};
  security.nLength = sizeof security;
  security.lpSecurityDescriptor = descriptor.get();
  security.bInheritHandle = FALSE;
  // A link in the file's place is opened as itself and refused (it could lead to any file the
  // user may write), and only the user's own file on a disk is appended to.
  win32::Handle file(
      ::CreateFileW(path.c_str(), FILE_APPEND_DATA | READ_CONTROL | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &security, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) {
    const DWORD code = ::GetLastError();
    // A folder at the path cannot be opened as a file.
    if (code == ERROR_ACCESS_DENIED) {
      const DWORD attributes = ::GetFileAttributesW(path.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return at_open({EINVAL, std::generic_category()});
      }
    }
    return at_open(win32::error_code(code));
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    return at_open(win32::last_error_code());
  }
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return at_open({ELOOP, std::generic_category()});
  }
  if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      ::GetFileType(file.get()) != FILE_TYPE_DISK) {
    return at_open({EINVAL, std::generic_category()});
  }
  if (!win32::owned_by_current_user(file.get())) return at_open({EPERM, std::generic_category()});
  while (!bytes.empty()) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD wrote = 0;
    if (!::WriteFile(file.get(), bytes.data(), want, &wrote, nullptr)) {
      return AppendFailure{AppendFailure::Step::write, win32::last_error_code()};
    }
    bytes = bytes.subspan(wrote);
  }
  return std::nullopt;
}

}  // namespace velmor::platform

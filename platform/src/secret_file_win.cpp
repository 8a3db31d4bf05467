// Reading a secret file on Windows: ReadFile straight into wiped memory. The file is opened
// sharing reading, writing and deletion, so that a writer's move over it is never refused while
// it is read (the reader keeps the old file whole).

#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "velmor/platform/secret_file.hpp"
#include "win32_text.hpp"

namespace velmor::platform {
namespace {

std::error_code os_error(int e) {
  return std::error_code(e, std::generic_category());
}

}  // namespace

Result<std::optional<SecretString>, SecretFileError> read_secret_file(
    const std::filesystem::path& path, SecretFileRead how) {
  // A folder is refused at the read, as where a folder can be opened like a file.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      return std::optional<SecretString>();
    }
    return err(SecretFileError{SecretFileError::Step::open, win32::error_code(code)});
  }
  const bool is_link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (is_link && how.refuse_symlink) {
    return err(SecretFileError{SecretFileError::Step::open, os_error(ELOOP)});
  }
  if (!is_link && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return err(SecretFileError{SecretFileError::Step::read, os_error(EISDIR)});
  }
  const DWORD flags = how.refuse_symlink ? FILE_FLAG_OPEN_REPARSE_POINT : 0;
  win32::Handle file(::CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | flags, nullptr));
  if (!file.valid()) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      return std::optional<SecretString>();
    }
    return err(SecretFileError{SecretFileError::Step::open, win32::error_code(code)});
  }
  // What was opened is checked, not what the name showed a moment before.
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    return err(SecretFileError{SecretFileError::Step::open, win32::last_error_code()});
  }
  if (how.refuse_symlink && (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return err(SecretFileError{SecretFileError::Step::open, os_error(ELOOP)});
  }
  if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return err(SecretFileError{SecretFileError::Step::read, os_error(EISDIR)});
  }
  // Only the user's own file on a disk is read: a file of another user (or a device, a pipe)
  // would be taken for a key or a session of ours.
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
    return err(SecretFileError{SecretFileError::Step::open, os_error(EINVAL)});
  }
  if (!win32::owned_by_current_user(file.get())) {
    return err(SecretFileError{SecretFileError::Step::open, os_error(EPERM)});
  }
  SecretString text;
  constexpr std::size_t kChunk = 4096;
  while (text.size() < how.max_bytes) {
    const std::size_t had = text.size();
    const std::size_t want = std::min(kChunk, how.max_bytes - had);
    // Read straight into the wiped text: grow it, read into the new tail, cut it back.
    text.resize(had + want);
    DWORD n = 0;
    if (!::ReadFile(file.get(), text.data() + had, static_cast<DWORD>(want), &n, nullptr)) {
      text.resize(had);
      return err(SecretFileError{SecretFileError::Step::read, win32::last_error_code()});
    }
    text.resize(had + n);
    if (n == 0) break;
  }
  return std::optional<SecretString>(std::move(text));
}

}  // namespace velmor::platform

// The lock on Windows: LockFileEx, exclusive and failing at once, over the whole file (offset 0,
// length 2^64 - 1). Such a lock belongs to the handle that took it, so a second handle of the
// same file is refused in this process as in any other, and closing the handle (or the end of
// the process) releases it. The handle is kept as a C run-time descriptor, which owns it.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>

#include "velmor/platform/file_lock.hpp"
#include "win32_text.hpp"

namespace velmor::platform {
namespace {

HANDLE handle_of(int fd) {
  return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

}  // namespace

Result<LockFile, std::error_code> LockFile::open(const std::filesystem::path& path) {
  auto descriptor = win32::owner_only_descriptor(false);
  if (!descriptor) return err(win32::last_error_code());
  SECURITY_ATTRIBUTES security{};
  security.nLength = sizeof security;
  security.lpSecurityDescriptor = descriptor.get();
  security.bInheritHandle = FALSE;
  // A link at the path is opened as itself (not followed) and then refused.
  win32::Handle file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   &security, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return err(win32::last_error_code());
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    return err(win32::last_error_code());
  }
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return err(std::error_code(ELOOP, std::generic_category()));
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file.get()), _O_RDWR);
  if (fd < 0) return err(std::error_code(errno, std::generic_category()));
  (void)file.release();  // the descriptor owns it now
  return LockFile(fd);
}

LockFile::LockFile(LockFile&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::_close(fd_);  // closing the handle releases the lock
}

Result<bool, std::error_code> LockFile::try_lock_exclusive() {
  OVERLAPPED at{};  // offset 0
  if (::LockFileEx(handle_of(fd_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                   MAXDWORD, &at)) {
    return true;
  }
  const DWORD code = ::GetLastError();
  if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return false;
  return err(win32::error_code(code));
}

}  // namespace velmor::platform

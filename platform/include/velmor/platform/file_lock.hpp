#pragma once
// An exclusive advisory lock on a whole file, held while the file stays open and released by
// closing it. Two opens of the same file exclude each other, in one process as across
// processes, so the lock serves both threads and other programs of the user.

#include <filesystem>
#include <system_error>

#include "velmor/base/result.hpp"

namespace velmor::platform {

// An open lock file, not yet locked.
class LockFile {
 public:
  // Opens `path` for reading and writing, creating it (owner-only access) if absent, without
  // truncating it; a link at the path is not followed (ELOOP). The handle is not inherited by
  // child processes.
  static Result<LockFile, std::error_code> open(const std::filesystem::path& path);

  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  // One attempt at the exclusive lock, without waiting: true when this handle now holds it,
  // false when another handle holds it; an error for any other failure.
  Result<bool, std::error_code> try_lock_exclusive();

 private:
  explicit LockFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace velmor::platform

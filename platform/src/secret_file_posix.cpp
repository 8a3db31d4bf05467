#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "velmor/platform/scoped_fd.hpp"
#include "velmor/platform/secret_file.hpp"

namespace velmor::platform {
namespace {

std::error_code os_error(int e) {
  return std::error_code(e, std::generic_category());
}

}  // namespace

Result<std::optional<SecretString>, SecretFileError> read_secret_file(
    const std::filesystem::path& path, SecretFileRead how) {
  // Non-blocking, so that a FIFO put in the file's place cannot hold the open; regular files
  // ignore the flag.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (how.refuse_symlink ? O_NOFOLLOW : 0);
  ScopedFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<SecretString>();
    return err(SecretFileError{SecretFileError::Step::open, os_error(errno)});
  }
  // Only the user's own file is read: a file of another user (or a device, a FIFO) would be
  // taken for a key or a session of ours. A folder fails at the read, with EISDIR.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return err(SecretFileError{SecretFileError::Step::open, os_error(errno)});
  }
  if (st.st_uid != ::geteuid()) {
    return err(SecretFileError{SecretFileError::Step::open, os_error(EPERM)});
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return err(SecretFileError{SecretFileError::Step::open, os_error(EINVAL)});
  }
  SecretString text;
  constexpr std::size_t kChunk = 4096;
  while (text.size() < how.max_bytes) {
    const std::size_t had = text.size();
    const std::size_t want = std::min(kChunk, how.max_bytes - had);
    // Read straight into the wiped text: grow it, read into the new tail, cut it back.
    text.resize(had + want);
    const ssize_t n = ::read(fd.get(), text.data() + had, want);
    if (n < 0) {
      text.resize(had);
      if (errno == EINTR) continue;
      return err(SecretFileError{SecretFileError::Step::read, os_error(errno)});
    }
    text.resize(had + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return std::optional<SecretString>(std::move(text));
}

}  // namespace velmor::platform

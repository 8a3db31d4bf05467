#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "velmor/platform/append_file.hpp"
#include "velmor/platform/scoped_fd.hpp"

namespace velmor::platform {

std::optional<AppendFailure> append_to_file(const std::filesystem::path& path,
                                            std::span<const std::uint8_t> bytes) {
  // A link in the file's place is not followed (it could lead to any file the user may write),
  // and only the user's own regular file is appended to.
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return AppendFailure{AppendFailure::Step::open, {errno, std::generic_category()}};
  ScopedFd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    return AppendFailure{AppendFailure::Step::open, {errno, std::generic_category()}};
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return AppendFailure{AppendFailure::Step::open,
                         {S_ISREG(st.st_mode) ? EPERM : EINVAL, std::generic_category()}};
  }
  while (!bytes.empty()) {
    const ssize_t n = ::write(file.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return AppendFailure{AppendFailure::Step::write, {errno, std::generic_category()}};
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

}  // namespace velmor::platform

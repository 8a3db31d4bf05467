#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "velmor/platform/append_file.hpp"
#include "velmor/platform/scoped_fd.hpp"

namespace velmor::platform {

std::optional<AppendFailure> append_to_file(const std::filesystem::path& path,
                                            std::span<const std::uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return AppendFailure{AppendFailure::Step::open, {errno, std::generic_category()}};
  ScopedFd file(fd);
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

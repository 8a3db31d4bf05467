/*
 * Writes a line and its line break with writev, which needs no joined copy, and repeats until both
 * are out or an error ends it; part of the line may be written by then.
 */
#include <poll.h>
#include <signal.h>
#include <sys/uio.h>

#include <cerrno>

#include "velmor/client/output_lines.hpp"

namespace velmor::client {

bool write_output_line(int fd, std::string_view line) {
  static const char kNewline = '\n';
  iovec parts[2] = {{const_cast<char*>(line.data()), line.size()},
                    {const_cast<char*>(&kNewline), 1}};
  std::size_t first = 0;
  while (first < 2) {
    const ssize_t n = ::writev(fd, parts + first, static_cast<int>(2 - first));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // Output that another process set non-blocking: wait until it takes more.
        pollfd out{fd, POLLOUT, 0};
        (void)::poll(&out, 1, -1);
        continue;
      }
      return false;
    }
    std::size_t left = static_cast<std::size_t>(n);
    // For a line of 5 bytes, n = 3 leaves 2 bytes of it, and n = 5 leaves only the line break.
    while (first < 2 && left >= parts[first].iov_len) {
      left -= parts[first].iov_len;
      ++first;
    }
    if (first < 2) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  return true;
}

// With SIGPIPE ignored, writing to a closed pipe fails with EPIPE and write_output_line() returns
// false.
void keep_gone_readers_from_ending_the_process() {
  ::signal(SIGPIPE, SIG_IGN);
}

void keep_standard_error_unchanged() {}

}  // namespace velmor::client

// Blocking reads after poll(2) says the input is readable, so that the destructor can wake the
// thread through an eventfd instead of leaving it stuck in read(2).

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "velmor/client/input_lines.hpp"

namespace velmor::client {

InputLines::InputLines(int fd, std::function<void(std::string, bool)> on_line,
                       std::function<void()> on_end)
    : fd_(fd),
      on_line_(std::move(on_line)),
      on_end_(std::move(on_end)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  thread_ = std::thread([this] { run(); });
}

InputLines::~InputLines() {
  const std::uint64_t one = 1;
  if (wake_.valid()) (void)!::write(wake_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void InputLines::run() {
  std::vector<char> chunk(64 * 1024);
  std::string line;
  bool truncated = false;
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const int ready = ::poll(fds, wake_.valid() ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (wake_.valid() && (fds[1].revents & POLLIN) != 0) return;  // stopped: no end is reported
    if (fds[0].revents == 0) continue;
    const ssize_t got = ::read(fd_, chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (got == 0) break;
    const char* p = chunk.data();
    const char* end = p + got;
    while (p < end) {
      const char* newline = static_cast<const char*>(std::memchr(p, '\n', end - p));
      const char* stop = newline ? newline : end;
      const std::size_t room = kMaxKeptLine - line.size();
      const std::size_t n = static_cast<std::size_t>(stop - p);
      if (n > room) {
        line.append(p, room);
        truncated = true;
      } else {
        line.append(p, n);
      }
      if (!newline) break;
      on_line_(std::move(line), truncated);
      line = std::string();
      truncated = false;
      p = newline + 1;
    }
  }
  // A last line without its line break still counts.
  if (!line.empty()) on_line_(std::move(line), truncated);
  on_end_();
}

}  // namespace velmor::client

#pragma once
// Reads standard input line by line on a thread of its own and hands each line over, then the
// end of input. The descriptor's flags are left alone: standard input may be a terminal that the
// shell shares. A line longer than `kMaxKeptLine` is read to its end but only its start is kept.

#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "velmor/platform/scoped_fd.hpp"

namespace velmor::client {

class InputLines {
 public:
  static constexpr std::size_t kMaxKeptLine = std::size_t{64} * 1024 * 1024;

  // `on_line(line, truncated)` and then `on_end()` run on the reading thread.
  InputLines(int fd, std::function<void(std::string, bool)> on_line, std::function<void()> on_end);
  InputLines(const InputLines&) = delete;
  InputLines& operator=(const InputLines&) = delete;
  // Stops the thread (a line being read is dropped) and joins it.
  ~InputLines();

 private:
  void run();

  int fd_;
  std::function<void(std::string, bool)> on_line_;
  std::function<void()> on_end_;
  platform::ScopedFd wake_;
  std::thread thread_;
};

}  // namespace velmor::client

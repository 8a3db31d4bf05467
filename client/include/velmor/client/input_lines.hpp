#pragma once
// Reads standard input line by line and hands each line over on the executor, then the end of
// input. Input that can be polled (a pipe, a terminal) is waited for on the executor itself, so
// a request costs no hop between threads; other input (a regular file) is read on a thread of
// its own. The descriptor's flags are left alone either way: standard input may be a terminal
// that the shell shares. A line longer than `kMaxKeptLine` is read to its end but only its start
// is kept.

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "velmor/platform/scoped_fd.hpp"

namespace velmor::client {

class InputLines {
 public:
  static constexpr std::size_t kMaxKeptLine = std::size_t{64} * 1024 * 1024;

  // `on_line(line, truncated)` and then `on_end()` run on `executor`.
  InputLines(asio::any_io_executor executor, int fd, std::function<void(std::string, bool)> on_line,
             std::function<void()> on_end);
  InputLines(const InputLines&) = delete;
  InputLines& operator=(const InputLines&) = delete;
  // Stops reading (a line being read is dropped); the descriptor stays open.
  ~InputLines();

 private:
  // Adds `n` bytes to the line being read and hands each completed line to `emit`.
  void take(const char* data, std::size_t n, const std::function<void(std::string, bool)>& emit);
  void wait_readable();
  void read_on_thread();

  asio::any_io_executor executor_;
  int fd_;
  std::function<void(std::string, bool)> on_line_;
  std::function<void()> on_end_;
  std::string line_;
  bool truncated_ = false;
  std::vector<char> chunk_ = std::vector<char>(64 * 1024);
  std::optional<asio::posix::stream_descriptor> polled_;
  // A terminal hands over one line a read, so only poll says whether more is waiting; a pipe
  // that gave less than was asked for has been drained.
  bool terminal_ = false;
  // The thread's way of reading, with the eventfd that wakes it to stop.
  platform::ScopedFd wake_;
  std::thread thread_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmor::client

#pragma once
// Reads standard input line by line and hands each line over on the executor, then the end of
// input. On Linux, input that can be polled (a pipe, a terminal) is waited for on the executor
// itself, so a request costs no hop between threads; other input (a regular file) is read on a
// thread of its own. On Windows the input is read on a thread of its own, whose blocking read is
// cancelled to stop it. The descriptor's flags are left alone either way: standard input may be
// a terminal that the shell shares. A line longer than `kMaxKeptLine` is read to its end but
// only its start is kept.

#include <asio/any_io_executor.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace velmor::client {

class InputLines {
 public:
  static constexpr std::size_t kMaxKeptLine = std::size_t{64} * 1024 * 1024;

  // `on_line(line, truncated)` and then `on_end()` run on `executor`. `fd` is a C runtime
  // descriptor (on Windows its handle is read).
  InputLines(asio::any_io_executor executor, int fd, std::function<void(std::string, bool)> on_line,
             std::function<void()> on_end);
  InputLines(const InputLines&) = delete;
  InputLines& operator=(const InputLines&) = delete;
  // Stops reading (a line being read is dropped); the descriptor stays open.
  ~InputLines();

 private:
  struct Reader;
  std::unique_ptr<Reader> reader_;
};

}  // namespace velmor::client

// Standard input is read with blocking ReadFile calls on a thread of its own, whatever it is (a
// pipe, a console, a file): an anonymous pipe cannot be read overlapped. To stop, the destructor
// cancels the thread's read until the thread has seen the stop (reading_thread.hpp).

#include <winsock2.h>
// After <winsock2.h>, which Asio needs first:
#include <windows.h>
// After <windows.h>:
#include <io.h>

#include <asio/post.hpp>
#include <atomic>
#include <thread>
#include <vector>

#include "line_splitter.hpp"
#include "velmor/client/input_lines.hpp"
#include "velmor/platform/reading_thread.hpp"

namespace velmor::client {

struct InputLines::Reader {
  Reader(asio::any_io_executor executor, int fd, std::function<void(std::string, bool)> on_line,
         std::function<void()> on_end);
  ~Reader();

  void read_on_thread();

  asio::any_io_executor executor_;
  HANDLE input_;
  std::function<void(std::string, bool)> on_line_;
  std::function<void()> on_end_;
  detail::LineSplitter lines_{kMaxKeptLine, {}, false};
  std::vector<char> chunk_ = std::vector<char>(64 * 1024);
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

InputLines::InputLines(asio::any_io_executor executor, int fd,
                       std::function<void(std::string, bool)> on_line, std::function<void()> on_end)
    : reader_(std::make_unique<Reader>(std::move(executor), fd, std::move(on_line),
                                       std::move(on_end))) {}

InputLines::~InputLines() = default;

InputLines::Reader::Reader(asio::any_io_executor executor, int fd,
                           std::function<void(std::string, bool)> on_line,
                           std::function<void()> on_end)
    : executor_(std::move(executor)),
      input_(reinterpret_cast<HANDLE>(::_get_osfhandle(fd))),
      on_line_(std::move(on_line)),
      on_end_(std::move(on_end)) {
  thread_ = std::thread([this] { read_on_thread(); });
}

InputLines::Reader::~Reader() {
  *alive_ = false;
  stopping_.store(true);
  // The thread ends at its next check of the flag or when its read is cancelled.
  platform::cancel_reads_and_join(thread_);
}

void InputLines::Reader::read_on_thread() {
  // The callbacks run on the executor: the lines are handed over in their order.
  auto alive = alive_;
  const std::function<void(std::string, bool)> hand_over = [this, alive](std::string line,
                                                                         bool truncated) {
    asio::post(executor_, [this, alive, line = std::move(line), truncated]() mutable {
      if (*alive) on_line_(std::move(line), truncated);
    });
  };
  while (!stopping_.load()) {
    DWORD got = 0;
    const BOOL read =
        input_ == INVALID_HANDLE_VALUE
            ? FALSE
            : ::ReadFile(input_, chunk_.data(), static_cast<DWORD>(chunk_.size()), &got, nullptr);
    if (stopping_.load()) return;  // stopped: no end is reported
    // A closed pipe (ERROR_BROKEN_PIPE), the end of a file (a read of nothing) and any other
    // failure all end the input.
    if (!read || got == 0) break;
    lines_.take(chunk_.data(), got, hand_over);
  }
  if (stopping_.load()) return;
  if (!lines_.line.empty()) hand_over(std::move(lines_.line), lines_.truncated);
  asio::post(executor_, [this, alive] {
    if (*alive) on_end_();
  });
}

}  // namespace velmor::client

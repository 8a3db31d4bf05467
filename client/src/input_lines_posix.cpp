// A polled input is read with plain blocking read(2) calls made only once poll says the input is
// readable, and drained until it is not before the next wait, since the executor's epoll
// reports only new arrivals. The thread's reads are likewise guarded by poll(2), so that the
// destructor can wake it through an eventfd instead of leaving it stuck in read(2).

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "line_splitter.hpp"
#include "velmor/client/input_lines.hpp"
#include "velmor/platform/scoped_fd.hpp"

namespace velmor::client {
namespace {

bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace

struct InputLines::Reader {
  Reader(asio::any_io_executor executor, int fd, std::function<void(std::string, bool)> on_line,
         std::function<void()> on_end);
  ~Reader();

  void wait_readable();
  void read_on_thread();

  asio::any_io_executor executor_;
  int fd_;
  std::function<void(std::string, bool)> on_line_;
  std::function<void()> on_end_;
  detail::LineSplitter lines_{kMaxKeptLine, {}, false};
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

InputLines::InputLines(asio::any_io_executor executor, int fd,
                       std::function<void(std::string, bool)> on_line, std::function<void()> on_end)
    : reader_(std::make_unique<Reader>(std::move(executor), fd, std::move(on_line),
                                       std::move(on_end))) {}

InputLines::~InputLines() = default;

InputLines::Reader::Reader(asio::any_io_executor executor, int fd,
                           std::function<void(std::string, bool)> on_line,
                           std::function<void()> on_end)
    : executor_(std::move(executor)),
      fd_(fd),
      on_line_(std::move(on_line)),
      on_end_(std::move(on_end)) {
  asio::posix::stream_descriptor polled(executor_);
  asio::error_code ec;
  polled.assign(fd_, ec);  // refused for a regular file, which epoll cannot watch
  if (!ec) {
    terminal_ = ::isatty(fd_) == 1;
    polled_.emplace(std::move(polled));
    wait_readable();
    return;
  }
  (void)polled.release();
  wake_ = platform::ScopedFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  thread_ = std::thread([this] { read_on_thread(); });
}

InputLines::Reader::~Reader() {
  *alive_ = false;
  if (polled_) {
    asio::error_code ignored;
    polled_->cancel(ignored);
    (void)polled_->release();  // standard input is not ours to close
  }
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    if (wake_.valid()) (void)!::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
}

void InputLines::Reader::wait_readable() {
  polled_->async_wait(asio::posix::stream_descriptor::wait_read,
                      [this, alive = alive_](const asio::error_code& ec) {
                        if (!*alive || ec == asio::error::operation_aborted) return;
                        for (;;) {
                          const ssize_t got = ::read(fd_, chunk_.data(), chunk_.size());
                          if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                          if (got <= 0) {
                            // A last line without its line break still counts.
                            if (!lines_.line.empty()) {
                              on_line_(std::move(lines_.line), lines_.truncated);
                            }
                            on_end_();
                            return;
                          }
                          lines_.take(chunk_.data(), static_cast<std::size_t>(got), on_line_);
                          if (!*alive) return;
                          const bool drained =
                              !terminal_ && static_cast<std::size_t>(got) < chunk_.size();
                          if (drained || !readable_now(fd_)) break;
                        }
                        wait_readable();
                      });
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
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((fds[1].revents & POLLIN) != 0) return;  // stopped: no end is reported
    if (fds[0].revents == 0) continue;
    const ssize_t got = ::read(fd_, chunk_.data(), chunk_.size());
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (got == 0) break;
    lines_.take(chunk_.data(), static_cast<std::size_t>(got), hand_over);
  }
  if (!lines_.line.empty()) hand_over(std::move(lines_.line), lines_.truncated);
  asio::post(executor_, [this, alive] {
    if (*alive) on_end_();
  });
}

}  // namespace velmor::client

// Built only with VELMOR_TEST_HOOKS=ON: the control socket (VELMOR_TEST_CONTROL), a Unix socket
// whose peers are checked for the user, one JSON line per request and per answer.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>

#include "test_control.hpp"
#include "velmor/app/shell/application.hpp"
#include "velmor/app/shell/test_hooks.hpp"
#include "velmor/platform/claimed_socket.hpp"

namespace velmor::app {
namespace {

constexpr std::size_t kMaxLineBytes = 1024 * 1024;

bool write_line(int fd, const std::string& line) {
  std::string_view rest(line);
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 1000);
    } else {
      return false;
    }
  }
  return true;
}

// One connection: its request lines run one after another, each answered by one line.
class ControlConnection : public std::enable_shared_from_this<ControlConnection> {
 public:
  ControlConnection(Application& app, int fd) : app_(app), fd_(fd) {}
  ~ControlConnection() { ::close(fd_); }
  ControlConnection(const ControlConnection&) = delete;
  ControlConnection& operator=(const ControlConnection&) = delete;

  // Reads what is there; false when the connection is over.
  bool read_more() {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        pending_.append(buffer, static_cast<std::size_t>(n));
        if (pending_.size() > kMaxLineBytes) return false;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      closed_ = true;
      break;
    }
    for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
      lines_.push_back(pending_.substr(0, end));
      pending_.erase(0, end + 1);
    }
    run_next();
    return !closed_ || busy_ || !lines_.empty();
  }

 private:
  void run_next() {
    if (busy_ || lines_.empty()) return;
    busy_ = true;
    const std::string line = std::move(lines_.front());
    lines_.pop_front();
    auto self = shared_from_this();
    detail::ControlReply reply =
        [self, answered = std::make_shared<bool>(false)](nlohmann::ordered_json answer) {
          if (*answered) return;
          *answered = true;
          write_line(self->fd_, answer.dump() + "\n");
          self->busy_ = false;
          self->app_.desktop().post([self] { self->run_next(); });
        };
    detail::run_control_line(app_, line, std::move(reply));
  }

  Application& app_;
  int fd_;
  std::string pending_;
  std::deque<std::string> lines_;
  bool busy_ = false;
  bool closed_ = false;
};

class ControlSocket {
 public:
  ControlSocket(Application& app, platform::ClaimedSocket socket)
      : app_(app), socket_(std::move(socket)) {
    watch_ = app_.desktop().watch_readable(socket_.listen_fd(), [this] { accept_one(); });
  }

 private:
  void accept_one() {
    const int fd = ::accept4(socket_.listen_fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    if (!platform::peer_is_current_user(fd)) {
      ::close(fd);
      return;
    }
    auto connection = std::make_shared<ControlConnection>(app_, fd);
    auto slot = std::make_shared<std::shared_ptr<void>>();
    *slot = app_.desktop().watch_readable(fd, [connection, slot] {
      // Dropping the watch ends the connection once its last answer is out.
      if (!connection->read_more()) slot->reset();
    });
  }

  Application& app_;
  platform::ClaimedSocket socket_;
  std::shared_ptr<void> watch_;
};

}  // namespace

void start_test_control(Application& app) {
  const char* path = std::getenv("VELMOR_TEST_CONTROL");
  if (path == nullptr || path[0] == '\0') return;
  auto socket = platform::ClaimedSocket::claim({path, std::string(path) + ".lock", "test control"});
  if (!socket) {
    std::fprintf(stderr, "test control socket: %s\n", socket.error().message().c_str());
    return;
  }
  detail::take_save_answers_from_control(app);
  // Lives as long as the process; the exit steps remove the socket before an exit or restart.
  auto control = std::make_shared<ControlSocket>(app, std::move(*socket));
  app.add_exit_step([control]() mutable { control.reset(); });
}

}  // namespace velmor::app

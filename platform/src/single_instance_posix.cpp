/*
 * Gives the first start of an app a claimed Unix socket and makes later starts send their launch
 * request to it. claim_single_instance tries the claim; if the address is in use, hand_over
 * connects, sends the encoded request, closes its sending side and waits for one ack byte. In the
 * primary, receive_launches starts a Receiver, whose thread polls a wake-up pipe, the listening
 * socket and the open connections, and hands each decoded request to the callback. Until
 * receive_launches is called, no later start gets an ack.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "launch_request_wire.hpp"
#include "velmor/platform/claimed_socket.hpp"
#include "velmor/platform/scoped_fd.hpp"
#include "velmor/platform/single_instance.hpp"

namespace velmor::platform {
namespace {

using Clock = std::chrono::steady_clock;
using launch_wire::decode;
using launch_wire::encode;
using launch_wire::kAck;
using launch_wire::kMaxRequestBytes;

int remaining_ms(Clock::time_point deadline) {
  // Clamped at 0 because poll takes a negative time-out as forever. The cast truncates, so 0.9 ms
  // left counts as 0.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on `fd` until the deadline; false on time-out or error.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    // Also true for POLLERR and POLLHUP, which poll reports unasked; the caller's next send or
    // recv then meets the failure.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer show up as EPIPE instead of a SIGPIPE, which by default
    // ends the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Connects to the primary's socket, retrying while it is not listening yet.
Result<int> connect_to_primary(const std::filesystem::path& socket_path,
                               Clock::time_point deadline) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The >= keeps one byte for the terminating zero, which the zeroed addr supplies since memcpy
  // leaves it out: with Linux's 108-byte sun_path, 107 bytes is the longest path.
  if (socket_path.native().size() >= sizeof(addr.sun_path)) {
    return err(ClientError("single-instance socket path is too long: " + socket_path.string()));
  }
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.native().size());
  int last_errno = 0;
  do {
    // A fresh socket for each try, as POSIX leaves a socket's state unspecified after a failed
    // connect. The caller owns the descriptor returned.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return err(ClientError::io("create single-instance socket", errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    last_errno = errno;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  } while (Clock::now() < deadline);
  return err(ClientError::io("reach the running instance at " + socket_path.string(), last_errno));
}

// One deadline spans connecting, sending and the wait for the ack, so time spent retrying the
// connect shortens what is left for the rest.
Status<> hand_over(const std::filesystem::path& socket_path, const LaunchRequest& self,
                   std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto connected = connect_to_primary(socket_path, deadline);
  if (!connected) return err(std::move(connected).error());
  ScopedFd fd(*connected);
  if (!peer_is_current_user(fd.get())) {
    return err(ClientError("the single-instance socket belongs to another user"));
  }
  // The half-close marks the end of the request: the receiver decodes only at end of stream, and
  // would otherwise keep reading until its deadline.
  if (!write_all(fd.get(), encode(self), deadline) || ::shutdown(fd.get(), SHUT_WR) != 0) {
    return err(ClientError::io("send the launch to the running instance", errno));
  }
  char ack = 0;
  // A primary that drops the request closes without an ack, so recv returns 0 and the launch
  // counts as not taken.
  if (!wait_for(fd.get(), POLLIN, deadline) || ::recv(fd.get(), &ack, 1, 0) != 1 || ack != kAck) {
    return err(ClientError("the running instance did not take the launch"));
  }
  return {};
}

// At most this many starts are read at once; more wait in the listen backlog until one is done.
constexpr std::size_t kMaxOpenLaunches = 8;

}  // namespace

// ---- the primary's receiving thread -----------------------------------------------------------

class PrimaryInstance::Receiver {
 public:
  Receiver(int listen_fd, std::chrono::milliseconds peer_timeout,
           std::function<void(LaunchRequest)> on_launch, ScopedFd wake_read, ScopedFd wake_write)
      : listen_fd_(listen_fd),
        peer_timeout_(peer_timeout),
        on_launch_(std::move(on_launch)),
        wake_read_(std::move(wake_read)),
        wake_write_(std::move(wake_write)),
        thread_([this] { run(); }) {}

  // The byte makes the wake-up pipe readable, which ends run(). The join waits for a callback in
  // progress, so this must not run on the receiver's own thread, from inside on_launch.
  ~Receiver() {
    const char stop = 1;
    while (::write(wake_write_.get(), &stop, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }

  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

 private:
  struct Connection {
    ScopedFd fd;
    // Set once on accept and not extended by arriving bytes, so a slow sender cannot keep its
    // place by trickling data.
    Clock::time_point deadline;
    std::string bytes;
  };
  enum class Progress { reading, complete, dropped };

  // Reads what the peer has sent so far, without waiting.
  static Progress read_available(Connection& c) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, 0);
      if (n > 0) {
        c.bytes.append(buffer, static_cast<std::size_t>(n));
        // Checked after each append, so the text can pass the limit by at most one buffer before
        // it is dropped.
        if (c.bytes.size() > kMaxRequestBytes) return Progress::dropped;
      } else if (n == 0) {
        return Progress::complete;
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return Progress::reading;
      } else {
        return Progress::dropped;
      }
    }
  }

  void accept_waiting(std::vector<Connection>& open) {
    while (open.size() < kMaxOpenLaunches) {
      // Accepted sockets must be non-blocking: read_available relies on EAGAIN to get back to the
      // poll loop.
      const int accepted = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (accepted < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // none waiting, or a failure that the next readiness retries
      }
      ScopedFd fd(accepted);
      if (!peer_is_current_user(fd.get())) continue;
      open.push_back({std::move(fd), Clock::now() + peer_timeout_, {}});
    }
  }

  void run() {
    std::vector<Connection> open;
    std::vector<pollfd> watched;
    for (;;) {
      // The order is fixed: 0 is the wake-up pipe, 1 the listening socket, and i + 2 belongs to
      // open[i].
      watched.clear();
      watched.push_back({wake_read_.get(), POLLIN, 0});
      // With every place taken the listener is watched for nothing; otherwise a waiting start
      // would make poll return at once, over and over.
      watched.push_back(
          {listen_fd_, static_cast<short>(open.size() < kMaxOpenLaunches ? POLLIN : 0), 0});
      // No connections means waiting without limit (-1); otherwise the nearest deadline wins, so
      // 300 ms and 120 ms left give 120.
      int wait_ms = -1;
      for (const auto& c : open) {
        watched.push_back({c.fd.get(), POLLIN, 0});
        const int left = remaining_ms(c.deadline);
        wait_ms = wait_ms < 0 ? left : std::min(wait_ms, left);
      }
      if (::poll(watched.data(), watched.size(), wait_ms) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (watched[0].revents != 0) return;

      // Taken once before the callbacks, so time spent in on_launch_ does not expire the other
      // connections in this pass.
      const auto now = Clock::now();
      // Connections not moved into this list are closed when it replaces open: those answered,
      // undecodable, failed or out of time.
      std::vector<Connection> still_open;
      for (std::size_t i = 0; i < open.size(); ++i) {
        Connection& c = open[i];
        Progress progress = Progress::reading;
        if (watched[i + 2].revents != 0) progress = read_available(c);
        if (progress == Progress::complete) {
          if (auto request = decode(c.bytes)) {
            // The ack follows the callback's return, so a slow callback delays this client's
            // answer and the reading of all others.
            on_launch_(std::move(*request));
            write_all(c.fd.get(), std::string_view(&kAck, 1), Clock::now() + peer_timeout_);
          }
        } else if (progress == Progress::reading && now < c.deadline) {
          still_open.push_back(std::move(c));
        }
      }
      open = std::move(still_open);
      // Accepting comes last because new entries have no place in watched until the next turn.
      if ((watched[1].revents & POLLIN) != 0) accept_waiting(open);
    }
  }

  // Borrowed from the endpoint's claimed socket, which must stay open until the thread is joined.
  const int listen_fd_;
  const std::chrono::milliseconds peer_timeout_;
  const std::function<void(LaunchRequest)> on_launch_;
  ScopedFd wake_read_;
  ScopedFd wake_write_;
  std::thread thread_;  // last: it starts once everything above is in place
};

// The primary's end on Linux: the claimed socket.
class PrimaryInstance::Endpoint {
 public:
  explicit Endpoint(ClaimedSocket socket) : socket(std::move(socket)) {}
  ClaimedSocket socket;
};

PrimaryInstance::PrimaryInstance(std::unique_ptr<Endpoint> endpoint,
                                 std::chrono::milliseconds peer_timeout)
    : endpoint_(std::move(endpoint)), peer_timeout_(peer_timeout) {}

// The thread keeps no pointer to the PrimaryInstance, so moving one leaves a running receiver
// undisturbed.
PrimaryInstance::PrimaryInstance(PrimaryInstance&& other) noexcept = default;

PrimaryInstance::~PrimaryInstance() = default;

Status<> PrimaryInstance::receive_launches(std::function<void(LaunchRequest)> on_launch) {
  if (receiver_) return err(ClientError("the single instance already takes launches"));
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return err(ClientError::io("create the single-instance wake-up pipe", errno));
  }
  receiver_ =
      std::make_unique<Receiver>(endpoint_->socket.listen_fd(), peer_timeout_, std::move(on_launch),
                                 ScopedFd(wake[0]), ScopedFd(wake[1]));
  return {};
}

Result<std::filesystem::path> single_instance_dir(const std::string& app_id) {
  return private_socket_dir(app_id, "single-instance folder");
}

Result<InstanceClaim> claim_single_instance(const SingleInstanceOptions& options,
                                            const LaunchRequest& self) {
  auto dir = single_instance_dir(options.app_id);
  if (!dir) return err(std::move(dir).error());
  const std::filesystem::path socket_path = *dir / "instance.sock";
  auto claimed = ClaimedSocket::claim({socket_path, *dir / "instance.lock", "single-instance"});
  if (claimed) {
    return InstanceClaim(PrimaryInstance(
        std::make_unique<PrimaryInstance::Endpoint>(std::move(*claimed)), options.peer_timeout));
  }
  // Only EADDRINUSE means that another instance holds the claim; any other failure goes back to
  // the caller as an error.
  if (claimed.error().source() != ErrorSource::io || claimed.error().code() != EADDRINUSE) {
    return err(std::move(claimed).error());
  }
  auto handed = hand_over(socket_path, self, options.peer_timeout);
  // A silent primary is reported as an outcome of the claim, not as an error, so the caller can
  // tell it from a failed claim.
  if (!handed) return InstanceClaim(PrimaryDidNotAnswer{handed.error().message()});
  return InstanceClaim(HandedToPrimary{});
}

}  // namespace velmor::platform

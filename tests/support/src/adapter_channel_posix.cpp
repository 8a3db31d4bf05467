/*
 * Carries an AdapterClient's bytes over a Unix stream socket. Opening yields a channel that owns
 * the connected descriptor, and the free functions work on it by reference until the deleter
 * closes it. Sends loop until every byte is out or the socket fails, while a receive hands back
 * whatever one recv() brings, so putting frames together is left to the caller.
 */
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "adapter_channel.hpp"

namespace velmor::testing {

class AdapterChannel {
 public:
  explicit AdapterChannel(int fd) : fd(fd) {}
  AdapterChannel(const AdapterChannel&) = delete;
  AdapterChannel& operator=(const AdapterChannel&) = delete;
  ~AdapterChannel() { ::close(fd); }

  // Sets the socket's receive time-out when it differs from the one set last.
  void set_receive_timeout(std::chrono::milliseconds timeout) {
    if (timeout == receive_timeout) return;
    timeval tv{};  // zero: no limit
    if (timeout != AdapterClient::kNoTimeLimit) {
      // At least 1 ms, because a zero timeval would mean waiting without limit. 1500 ms becomes 1
      // s and 500000 µs.
      const auto ms = std::max<std::int64_t>(timeout.count(), 1);
      tv.tv_sec = static_cast<time_t>(ms / 1000);
      tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    }
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    receive_timeout = timeout;
  }

  const int fd;
  std::chrono::milliseconds receive_timeout = AdapterClient::kNoTimeLimit;  // as a new socket
};

void AdapterChannelDeleter::operator()(AdapterChannel* channel) const {
  delete channel;
}

AdapterChannelPtr open_adapter_channel(const std::filesystem::path& endpoint) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, endpoint.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return nullptr;
  }
  return AdapterChannelPtr(new AdapterChannel(fd));
}

bool channel_send(AdapterChannel& channel, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would
    // end the test process.
    const ssize_t n = ::send(channel.fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool channel_send(AdapterChannel& channel, std::span<const std::uint8_t> prefix,
                  std::span<const std::uint8_t> body) {
  // The prefix and the body in one call.
  iovec parts[2] = {{const_cast<std::uint8_t*>(prefix.data()), prefix.size()},
                    {const_cast<std::uint8_t*>(body.data()), body.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  ssize_t n;
  do {
    n = ::sendmsg(channel.fd, &message, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  const auto sent = static_cast<std::size_t>(n);
  // A stream socket may take only part of the two buffers. With a prefix of 4 bytes, 2 sent leaves
  // 2 of the prefix and the whole body to go, while 10 sent means the body goes on from its byte
  // 6.
  if (sent < prefix.size() && !channel_send(channel, prefix.subspan(sent))) return false;
  return channel_send(channel, body.subspan(sent < prefix.size() ? 0 : sent - prefix.size()));
}

long channel_receive(AdapterChannel& channel, std::uint8_t* into, std::size_t size,
                     std::chrono::milliseconds timeout) {
  channel.set_receive_timeout(timeout);
  for (;;) {
    const ssize_t r = ::recv(channel.fd, into, size, 0);
    if (r < 0 && errno == EINTR) continue;
    // The receive time-out shows up as EAGAIN. Other errors, such as a reset connection, count as
    // the end of the stream below.
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
    return r < 0 ? 0 : static_cast<long>(r);
  }
}

// Ends only the sending direction, so answers can still be received.
void shutdown_channel_write(AdapterChannel& channel) {
  ::shutdown(channel.fd, SHUT_WR);
}

std::filesystem::path switchboard_endpoint_in(const std::filesystem::path& runtime_dir,
                                              std::string_view pipe_name) {
  return runtime_dir / std::string(pipe_name);
}

}  // namespace velmor::testing

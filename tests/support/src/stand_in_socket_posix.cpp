#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "stand_in_socket.hpp"

namespace velmor::testing::detail {

// A hang-up or socket error also makes poll return a positive count, so true means the next call
// will not block, not that it will succeed.
bool socket_ready(socket_t socket, bool write, int timeout_ms) {
  pollfd p{socket, static_cast<short>(write ? POLLOUT : POLLIN), 0};
  return ::poll(&p, 1, timeout_ms) > 0;
}

SocketWait socket_wait_readable(socket_t socket, int timeout_ms) {
  pollfd p{socket, POLLIN, 0};
  const int n = ::poll(&p, 1, timeout_ms);
  if (n > 0) return SocketWait::readable;
  // An interrupted wait counts as one that timed out: the caller waits again.
  if (n < 0 && errno != EINTR) return SocketWait::failed;
  return SocketWait::timed_out;
}

long socket_receive(socket_t socket, char* into, std::size_t size) {
  return ::recv(socket, into, size, 0);
}

long socket_send(socket_t socket, const char* bytes, std::size_t size) {
  return ::send(socket, bytes, size, MSG_NOSIGNAL);
}

// A zero timeout makes this a snapshot. POLLRDHUP reports a peer that has finished sending even
// while its last bytes are still unread.
bool socket_peer_closed(socket_t socket) {
  pollfd p{socket, static_cast<short>(POLLIN | POLLRDHUP), 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
  char byte;
  // A zero-byte read marks the end of the stream. MSG_PEEK leaves pending data for the next
  // socket_receive.
  return ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void socket_close(socket_t socket) {
  ::shutdown(socket, SHUT_RDWR);
  ::close(socket);
}

void socket_reset(socket_t socket) {
  // Closing with a zero linger time sends RST instead of FIN.
  linger hard{1, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(socket);
}

}  // namespace velmor::testing::detail

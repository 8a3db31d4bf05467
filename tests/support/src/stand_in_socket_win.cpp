// Winsock: WSAPoll for the waits, and a peer's close seen as the end of the stream (POLLHUP, or a
// peek that reads nothing). A send to a peer that has gone fails; no signal exists to stop.

#include "stand_in_socket.hpp"

namespace velmor::testing::detail {

bool socket_ready(socket_t socket, bool write, int timeout_ms) {
  WSAPOLLFD p{socket, static_cast<SHORT>(write ? POLLWRNORM : POLLRDNORM), 0};
  return ::WSAPoll(&p, 1, timeout_ms) > 0;
}

SocketWait socket_wait_readable(socket_t socket, int timeout_ms) {
  WSAPOLLFD p{socket, POLLRDNORM, 0};
  const int n = ::WSAPoll(&p, 1, timeout_ms);
  if (n > 0) return SocketWait::readable;
  return n < 0 ? SocketWait::failed : SocketWait::timed_out;
}

long socket_receive(socket_t socket, char* into, std::size_t size) {
  return ::recv(socket, into, static_cast<int>(size), 0);
}

long socket_send(socket_t socket, const char* bytes, std::size_t size) {
  return ::send(socket, bytes, static_cast<int>(size), 0);
}

bool socket_peer_closed(socket_t socket) {
  WSAPOLLFD p{socket, POLLRDNORM, 0};
  if (::WSAPoll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLHUP | POLLERR)) != 0) return true;
  char byte;
  // Readable: the peek does not wait.
  return ::recv(socket, &byte, 1, MSG_PEEK) == 0;
}

void socket_close(socket_t socket) {
  ::shutdown(socket, SD_BOTH);
  ::closesocket(socket);
}

void socket_reset(socket_t socket) {
  // Closing with a zero linger time sends RST instead of FIN.
  linger hard{1, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
  ::closesocket(socket);
}

}  // namespace velmor::testing::detail

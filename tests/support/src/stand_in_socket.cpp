// The socket calls of the service stand-in that read the same on both systems (httplib brings
// each system's socket headers; MinGW's socklen_t is an int).

#include "stand_in_socket.hpp"

namespace velmor::testing::detail {

void socket_address(socket_t socket, bool peer, std::string& ip, int& port) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  const int got = peer ? ::getpeername(socket, reinterpret_cast<sockaddr*>(&addr), &len)
                       : ::getsockname(socket, reinterpret_cast<sockaddr*>(&addr), &len);
  if (got != 0) return;
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  ip = text;
  port = ntohs(addr.sin_port);
}

void socket_send_at_once(socket_t socket) {
  int on = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

}  // namespace velmor::testing::detail

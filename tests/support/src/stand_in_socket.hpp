#pragma once
// The socket calls of the service stand-in, for each system, on httplib's socket type.

#include <httplib.h>

#include <cstddef>
#include <string>

namespace velmor::testing::detail {

// Whether the socket can be read (or, with `write`, written) within `timeout_ms`.
bool socket_ready(socket_t socket, bool write, int timeout_ms);
// How a wait for the socket to become readable ended.
enum class SocketWait { readable, timed_out, failed };
SocketWait socket_wait_readable(socket_t socket, int timeout_ms);
// recv and send as httplib counts them; a send to a peer that has gone fails, without a signal.
long socket_receive(socket_t socket, char* into, std::size_t size);
long socket_send(socket_t socket, const char* bytes, std::size_t size);
// Whether the peer has closed its end (or the connection broke), without consuming data.
bool socket_peer_closed(socket_t socket);
// The socket's own address (or its peer's) as text and port.
void socket_address(socket_t socket, bool peer, std::string& ip, int& port);
// Replies go out at once, not after the client's delayed acknowledgement.
void socket_send_at_once(socket_t socket);
// Ends the connection with a FIN after both directions are shut, or with a reset (RST).
void socket_close(socket_t socket);
void socket_reset(socket_t socket);

}  // namespace velmor::testing::detail

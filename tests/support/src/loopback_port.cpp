#include "velmor/testing/loopback_port.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace velmor::testing {

int closed_port() {
  asio::io_context io;
  // Bound to an ephemeral port, never listening, and closed again as it goes.
  asio::ip::tcp::socket bound(io);
  bound.open(asio::ip::tcp::v4());
  bound.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return bound.local_endpoint().port();
}

}  // namespace velmor::testing

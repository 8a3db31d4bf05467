#pragma once
// The one operation through which the transport hands a request to whoever serves it (the
// bridge). The handler object is shared by every connection of a listener and is called from
// several threads at once.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "velmor/ipc/messages.hpp"
#include "velmor/ipc/public_ipc_error.hpp"

namespace velmor::ipc {

struct IpcRequest {
  std::string route_id;
  std::vector<std::uint8_t> payload;  // handed over from the frame, not copied
  RequestId request_id{};
};

// The answer's bytes (sent unchanged as a Response frame's payload), or a public error (sent as
// an Error frame's payload).
using IpcReply = std::variant<std::vector<std::uint8_t>, PublicIpcError>;

class IpcRequestHandler {
 public:
  virtual ~IpcRequestHandler() = default;
  // Returns at once an owned task that does all the work when awaited. The transport may drop
  // the task at any await point (after its request limit): the task is then cancelled and must
  // give up its work and release what it holds.
  virtual asio::awaitable<IpcReply> handle(IpcRequest request) = 0;
};

}  // namespace velmor::ipc

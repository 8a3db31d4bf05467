// The adapter's connection hands each call to its parts, which the file of each system opens.

#include "velmor/ipc/switchboard_connection.hpp"

#include "adapter_end.hpp"

namespace velmor::ipc {

SwitchboardConnection::SwitchboardConnection(std::unique_ptr<Parts> parts)
    : parts_(std::move(parts)) {}
// The moves and the destructor are defaulted here, not in the header, because deleting through the
// `unique_ptr` needs the complete `Parts`. A moved-from connection holds null parts, so it may
// only be assigned to or destroyed.
SwitchboardConnection::SwitchboardConnection(SwitchboardConnection&&) noexcept = default;
SwitchboardConnection& SwitchboardConnection::operator=(SwitchboardConnection&&) noexcept = default;
SwitchboardConnection::~SwitchboardConnection() = default;

// Not a coroutine itself: it returns the awaitable of the parts. Nothing is copied here, so keep
// the id, route and payload alive until the await finishes.
asio::awaitable<Status<>> SwitchboardConnection::send(const RequestId& request_id,
                                                      std::string_view route_id,
                                                      std::span<const std::uint8_t> payload) {
  return parts_->send(request_id, route_id, payload);
}

asio::awaitable<Result<std::optional<SwitchboardAnswer>>> SwitchboardConnection::receive() {
  return parts_->receive();
}

void SwitchboardConnection::close() {
  parts_->close();
}

}  // namespace velmor::ipc

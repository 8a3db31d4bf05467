/*
 * Claims a named socket in a folder through ClaimedSocket and keeps the claim on the heap beside
 * its path, until the listening descriptor is taken from it.
 */
#include <string>

#include "velmor/platform/claimed_socket.hpp"
#include "velmor/platform/switchboard_endpoint.hpp"

namespace velmor::platform {

struct SwitchboardEndpoint::Claim {
  ClaimedSocket socket;
};

Result<std::filesystem::path> switchboard_socket_dir() {
  return private_socket_dir({}, "switchboard socket folder");
}

SwitchboardEndpoint::SwitchboardEndpoint(std::filesystem::path path, std::unique_ptr<Claim> claim)
    : path_(std::move(path)), claim_(std::move(claim)) {}
// Defaulted here, where Claim is complete, because unique_ptr must be able to destroy it.
SwitchboardEndpoint::SwitchboardEndpoint(SwitchboardEndpoint&& other) noexcept = default;
SwitchboardEndpoint::~SwitchboardEndpoint() = default;

Result<SwitchboardEndpoint> SwitchboardEndpoint::claim(const std::filesystem::path& dir,
                                                       std::string_view name) {
  const std::filesystem::path socket_path = dir / std::string(name);
  // With folder `/run/x` and name `a`, the socket is `/run/x/a` and the lock path `/run/x/a.lock`.
  auto socket = ClaimedSocket::claim(
      {socket_path, std::filesystem::path(socket_path.string() + ".lock"), "switchboard"});
  if (!socket) return err(std::move(socket).error());
  std::filesystem::path path = socket->socket_path();
  return SwitchboardEndpoint(std::move(path), std::make_unique<Claim>(Claim{std::move(*socket)}));
}

NativeHandle SwitchboardEndpoint::take_listen_handle() {
  // A moved-from endpoint has a null `claim_`, so call this only on the current owner.
  return claim_->socket.take_listen_fd();
}

}  // namespace velmor::platform

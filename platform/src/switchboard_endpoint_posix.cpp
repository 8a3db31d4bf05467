#include <string>

#include "velmor/platform/switchboard_endpoint.hpp"

namespace velmor::platform {

Result<std::filesystem::path> switchboard_socket_dir() {
  return private_socket_dir({}, "switchboard socket folder");
}

Result<SwitchboardEndpoint> SwitchboardEndpoint::claim(const std::filesystem::path& dir,
                                                       std::string_view name) {
  const std::filesystem::path socket_path = dir / std::string(name);
  auto socket = ClaimedSocket::claim(
      {socket_path, std::filesystem::path(socket_path.string() + ".lock"), "switchboard"});
  if (!socket) return err(std::move(socket).error());
  return SwitchboardEndpoint(std::move(*socket));
}

}  // namespace velmor::platform

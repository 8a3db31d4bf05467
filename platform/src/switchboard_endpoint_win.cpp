/*
 * Claims a pipe name by creating a pipe instance under it, and keeps that instance's handle on the
 * heap beside the full name until the caller takes it for listening.
 */
#include <string>

#include "velmor/platform/named_pipe.hpp"
#include "velmor/platform/switchboard_endpoint.hpp"

namespace velmor::platform {

struct SwitchboardEndpoint::Claim {
  NativeHandle first_instance;
};

Result<std::filesystem::path> switchboard_socket_dir() {
  // Pipe names live in this fixed namespace, so there is no folder to create and no failure to
  // report.
  return std::filesystem::path(LR"(\\.\pipe\)");
}

SwitchboardEndpoint::SwitchboardEndpoint(std::filesystem::path path, std::unique_ptr<Claim> claim)
    : path_(std::move(path)), claim_(std::move(claim)) {}
SwitchboardEndpoint::SwitchboardEndpoint(SwitchboardEndpoint&& other) noexcept = default;
SwitchboardEndpoint::~SwitchboardEndpoint() = default;

Result<SwitchboardEndpoint> SwitchboardEndpoint::claim(const std::filesystem::path& dir,
                                                       std::string_view name) {
  // With the folder above, name `a` gives `\\.\pipe\a`.
  std::filesystem::path full_name = dir / std::string(name);
  auto first = create_pipe_instance(full_name, true);
  if (!first) return err(std::move(first).error());
  return SwitchboardEndpoint(std::move(full_name),
                             std::make_unique<Claim>(Claim{std::move(*first)}));
}

NativeHandle SwitchboardEndpoint::take_listen_handle() {
  // Moves the handle out of the Claim, so take it once, and not from a moved-from endpoint, whose
  // `claim_` is null.
  return std::move(claim_->first_instance);
}

}  // namespace velmor::platform

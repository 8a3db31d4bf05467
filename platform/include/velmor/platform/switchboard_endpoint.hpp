#pragma once
// Where the switchboard listens on this operating system, and the checks that keep it private to
// the user. On Linux it is a Unix domain stream socket named `velmor-kvx-<32 hex digits>` in
// $XDG_RUNTIME_DIR, or in `~/.velmor/run/` where that is unset; the socket is owner-only and
// every peer's uid is checked before a byte is read or written.

#include <filesystem>
#include <string_view>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/platform/claimed_socket.hpp"

namespace velmor::platform {

// The folder the socket lives in. The fallback in the home folder is created owner-only and
// refused unless it is a real folder (not a symlink) owned by this user with mode 0700.
Result<std::filesystem::path> switchboard_socket_dir();

// A claimed, listening endpoint (a ClaimedSocket whose lock file is the socket's path followed
// by ".lock"). A second listener fails, while a socket left behind by a dead listener is taken
// over. A path that is not a socket is never removed.
class SwitchboardEndpoint {
 public:
  static Result<SwitchboardEndpoint> claim(const std::filesystem::path& dir, std::string_view name);

  SwitchboardEndpoint(SwitchboardEndpoint&& other) noexcept = default;
  SwitchboardEndpoint& operator=(SwitchboardEndpoint&&) = delete;
  SwitchboardEndpoint(const SwitchboardEndpoint&) = delete;

  const std::filesystem::path& socket_path() const { return socket_.socket_path(); }
  // The listening descriptor (non-blocking, close-on-exec), handed to the caller.
  ScopedFd take_listen_fd() { return socket_.take_listen_fd(); }

 private:
  explicit SwitchboardEndpoint(ClaimedSocket socket) : socket_(std::move(socket)) {}
  ClaimedSocket socket_;
};

}  // namespace velmor::platform

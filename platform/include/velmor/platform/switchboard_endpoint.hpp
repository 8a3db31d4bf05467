#pragma once
// Where the switchboard listens on this operating system, and the checks that keep it private to
// the user. On Linux it is a Unix domain stream socket named `velmor-kvx-<32 hex digits>` in
// $XDG_RUNTIME_DIR, or in `~/.velmor/run/` where that is unset; the socket is owner-only and
// every peer's uid is checked before a byte is read or written. On Windows it is the named pipe
// `\\.\pipe\velmor-kvx-<32 hex digits>`, open only to the user's logon session and refusing
// remote clients (named_pipe.hpp); the "folder" is the pipe namespace `\\.\pipe\`.

#include <filesystem>
#include <memory>
#include <string_view>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/platform/native_handle.hpp"

namespace velmor::platform {

// The folder the socket lives in. On Linux the fallback in the home folder is created owner-only
// and refused unless it is a real folder (not a symlink) owned by this user with mode 0700. On
// Windows: `\\.\pipe\`.
Result<std::filesystem::path> switchboard_socket_dir();

// A claimed, listening endpoint. A second listener fails. On Linux it is a ClaimedSocket whose
// lock file is the socket's path followed by ".lock": a socket left behind by a dead listener is
// taken over, and a path that is not a socket is never removed. On Windows it is the pipe's
// first instance, created with FILE_FLAG_FIRST_PIPE_INSTANCE, so that the claim fails while any
// instance of the name exists.
class SwitchboardEndpoint {
 public:
  static Result<SwitchboardEndpoint> claim(const std::filesystem::path& dir, std::string_view name);

  SwitchboardEndpoint(SwitchboardEndpoint&& other) noexcept;
  SwitchboardEndpoint& operator=(SwitchboardEndpoint&&) = delete;
  SwitchboardEndpoint(const SwitchboardEndpoint&) = delete;
  ~SwitchboardEndpoint();

  // The socket's path; on Windows the pipe's full name.
  const std::filesystem::path& socket_path() const { return path_; }
  // The listening end, handed to the caller: on Linux the listening descriptor (non-blocking,
  // close-on-exec); on Windows the first pipe instance (overlapped, not yet connected).
  NativeHandle take_listen_handle();

 private:
  struct Claim;
  SwitchboardEndpoint(std::filesystem::path path, std::unique_ptr<Claim> claim);

  std::filesystem::path path_;
  std::unique_ptr<Claim> claim_;
};

}  // namespace velmor::platform

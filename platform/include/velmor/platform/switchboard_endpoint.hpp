#pragma once
// Where the switchboard listens on this operating system, and the checks that keep it private to
// the user. On Linux it is a Unix domain stream socket named `velmor-kvx-<32 hex digits>` in
// $XDG_RUNTIME_DIR, or in `/tmp/velmor-kvx-<uid>/` where that is unset; the socket is owner-only
// and every peer's uid is checked before a byte is read or written.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"

namespace velmor::platform {

// The folder the socket lives in. The /tmp fallback is created owner-only and refused unless it
// is a real folder (not a symlink) owned by this user with mode 0700.
Result<std::filesystem::path> switchboard_socket_dir();

// A claimed, listening endpoint. The claim is exclusive: a lock file beside the socket is held
// for as long as the object lives, so a second listener fails, while a socket left behind by a
// dead listener is taken over. A path that is not a socket is never removed. The socket is
// removed again when the object is dropped (the lock file stays, so that no two claimers can
// ever lock different files of the same name).
class SwitchboardEndpoint {
 public:
  static Result<SwitchboardEndpoint> claim(const std::filesystem::path& dir, std::string_view name);

  SwitchboardEndpoint(SwitchboardEndpoint&& other) noexcept;
  SwitchboardEndpoint& operator=(SwitchboardEndpoint&&) = delete;
  SwitchboardEndpoint(const SwitchboardEndpoint&) = delete;
  ~SwitchboardEndpoint();

  const std::filesystem::path& socket_path() const { return socket_path_; }
  // The listening descriptor (non-blocking, close-on-exec); the caller owns it afterwards.
  int release_listen_fd();

 private:
  SwitchboardEndpoint(int listen_fd, int lock_fd, std::filesystem::path path, dev_t dev, ino_t ino)
      : listen_fd_(listen_fd),
        lock_fd_(lock_fd),
        socket_path_(std::move(path)),
        dev_(dev),
        ino_(ino) {}

  int listen_fd_ = -1;
  int lock_fd_ = -1;
  std::filesystem::path socket_path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Whether the peer of a connected Unix socket runs as this process's effective user.
[[nodiscard]] bool peer_is_current_user(int connected_fd);

}  // namespace velmor::platform

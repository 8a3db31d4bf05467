#pragma once
// A listening Unix domain socket that one process of the user holds at a time. The claim is an
// exclusive lock on a lock file beside the socket, held for as long as the object lives: a
// second claimer fails while the first lives, and a socket left behind by a dead holder is taken
// over. A path that is not a socket is never removed. The socket is removed again when the
// object is dropped; the lock file stays, so that no two claimers can ever lock different files
// of the same name.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/platform/scoped_fd.hpp"

namespace velmor::platform {

// A folder for the user's private sockets: `$XDG_RUNTIME_DIR/<runtime_subdir>` (the runtime
// folder itself when `runtime_subdir` is empty), or where XDG_RUNTIME_DIR is unset, or is not a
// real folder of this user with mode 0700, the same below `~/.velmor/run`, which stands in for
// the runtime folder. A folder made here is owner-only; a
// sub-folder and the stand-in are refused unless each is a real folder (not a symlink) owned by
// this user with mode 0700. `what` names the folder in error texts ("switchboard socket
// folder"). A socket path must stay under 108 bytes: the stand-in leaves about 50 of them to the
// home folder's path.
Result<std::filesystem::path> private_socket_dir(std::string_view runtime_subdir,
                                                 std::string_view what);

struct SocketClaim {
  std::filesystem::path socket_path;
  std::filesystem::path lock_path;
  // What the socket serves, in error texts: "switchboard" gives "open switchboard lock file".
  std::string what;
};

class ClaimedSocket {
 public:
  // A second claim while another holder lives fails with an io error of code EADDRINUSE.
  static Result<ClaimedSocket> claim(const SocketClaim& claim);

  ClaimedSocket(ClaimedSocket&& other) noexcept;
  ClaimedSocket& operator=(ClaimedSocket&&) = delete;
  ClaimedSocket(const ClaimedSocket&) = delete;
  ~ClaimedSocket();

  const std::filesystem::path& socket_path() const { return socket_path_; }
  // The listening descriptor (non-blocking, close-on-exec); -1 once taken.
  int listen_fd() const { return listen_fd_.get(); }
  // Hands the listening descriptor to the caller.
  ScopedFd take_listen_fd() { return std::move(listen_fd_); }

 private:
  ClaimedSocket(ScopedFd listen_fd, ScopedFd lock_fd, std::filesystem::path path, dev_t dev,
                ino_t ino)
      : listen_fd_(std::move(listen_fd)),
        lock_fd_(std::move(lock_fd)),
        socket_path_(std::move(path)),
        dev_(dev),
        ino_(ino) {}

  ScopedFd listen_fd_;
  ScopedFd lock_fd_;
  std::filesystem::path socket_path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Whether the peer of a connected Unix socket runs as this process's effective user.
[[nodiscard]] bool peer_is_current_user(int connected_fd);

// The process id of the peer of a connected Unix socket, as it was when the peer connected;
// none when the system does not say.
[[nodiscard]] std::optional<pid_t> peer_process_id(int connected_fd);

}  // namespace velmor::platform

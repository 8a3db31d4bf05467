#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "velmor/platform/claimed_socket.hpp"
#include "velmor/platform/profile_dir.hpp"
#include "velmor/platform/scoped_fd.hpp"

namespace velmor::platform {
namespace {

constexpr int kBacklog = 64;

// Creates `dir` owner-only when absent and accepts it only as a real folder of this user with
// mode 0700: anything else could be a folder that another user prepared for us.
Result<std::filesystem::path> private_folder(const std::filesystem::path& dir,
                                             std::string_view what) {
  const std::string named = std::string(what) + " " + dir.string();
  bool created = false;
  if (::mkdir(dir.c_str(), 0700) == 0) {
    created = true;
  } else if (errno != EEXIST) {
    return err(ClientError::io("create " + named, errno));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return err(ClientError::io("inspect " + named, errno));
  // The umask may have narrowed a folder this call just made.
  if (created && S_ISDIR(st.st_mode) && (st.st_mode & 07777) != 0700) {
    if (::chmod(dir.c_str(), 0700) != 0 || ::lstat(dir.c_str(), &st) != 0) {
      return err(ClientError::io("protect " + named, errno));
    }
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
    return err(ClientError(named + " is not a private folder of this user"));
  }
  return dir;
}

// Where XDG_RUNTIME_DIR is unset: `run` in the program's folder of the user's home, made
// owner-only and checked like any folder of ours. A shared folder such as /tmp would let another
// user take its predictable name first.
Result<std::filesystem::path> fallback_runtime_dir(std::string_view what) {
  const auto home = user_profile_dir();
  if (!home) {
    return err(ClientError(std::string(what) + ": the home folder cannot be determined"));
  }
  const std::filesystem::path program = *home / ".velmor";
  if (const std::error_code ec = create_private_dirs(program)) {
    return err(ClientError::io("create " + std::string(what) + " " + program.string(), ec.value()));
  }
  return private_folder(program / "run", what);
}

}  // namespace

Result<std::filesystem::path> private_socket_dir(std::string_view runtime_subdir,
                                                 std::string_view what) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // The runtime folder is used only as the session manager makes it: a real folder of this
  // user with mode 0700. One that is shared (a folder of /tmp, say) would let another user see
  // the switchboard's name, take it first or block the single instance; the private folder in
  // the home then stands in for it, as where the variable is unset.
  struct stat st {};
  const bool usable = runtime != nullptr && runtime[0] == '/' && ::lstat(runtime, &st) == 0 &&
                      S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
                      (st.st_mode & 07777) == 0700;
  if (!usable) {
    auto fallback = fallback_runtime_dir(what);
    if (!fallback || runtime_subdir.empty()) return fallback;
    return private_folder(*fallback / std::string(runtime_subdir), what);
  }
  if (runtime_subdir.empty()) return std::filesystem::path(runtime);
  return private_folder(std::filesystem::path(runtime) / std::string(runtime_subdir), what);
}

Result<ClaimedSocket> ClaimedSocket::claim(const SocketClaim& claim) {
  const std::filesystem::path& socket_path = claim.socket_path;
  const std::string& what = claim.what;
  sockaddr_un addr{};
  if (socket_path.native().size() >= sizeof(addr.sun_path)) {
    return err(ClientError(what + " socket path is too long: " + socket_path.string()));
  }

  ScopedFd lock(::open(claim.lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return err(ClientError::io("open " + what + " lock file", errno));
  struct stat lock_st {};
  if (::fstat(lock.get(), &lock_st) != 0 || !S_ISREG(lock_st.st_mode)) {
    return err(ClientError(what + " lock file is not a regular file"));
  }
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return err(ClientError(ErrorSource::io, EADDRINUSE,
                             "another " + what + " listener holds " + socket_path.string()));
    }
    return err(ClientError::io("lock " + what + " endpoint", errno));
  }

  // The lock is ours, so a socket at the path belongs to a holder that has gone away.
  struct stat st {};
  if (::lstat(socket_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return err(ClientError(ErrorSource::io, EEXIST,
                             what + " socket path is taken by something that is not a socket: " +
                                 socket_path.string()));
    }
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
      return err(ClientError::io("remove stale " + what + " socket", errno));
    }
  } else if (errno != ENOENT) {
    return err(ClientError::io("inspect " + what + " socket path", errno));
  }

  ScopedFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return err(ClientError::io("create " + what + " socket", errno));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.native().size());
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return err(ClientError::io("bind " + what + " socket", errno));
  }
  // Until this chmod the socket has the umask's mode; the peer-uid check covers that moment.
  struct stat bound {};
  if (::chmod(socket_path.c_str(), 0600) != 0 || ::lstat(socket_path.c_str(), &bound) != 0) {
    const int e = errno;
    ::unlink(socket_path.c_str());
    return err(ClientError::io("protect " + what + " socket", e));
  }
  if (::listen(sock.get(), kBacklog) != 0) {
    const int e = errno;
    ::unlink(socket_path.c_str());
    return err(ClientError::io("listen on " + what + " socket", e));
  }
  return ClaimedSocket(std::move(sock), std::move(lock), socket_path, bound.st_dev, bound.st_ino);
}

ClaimedSocket::ClaimedSocket(ClaimedSocket&& other) noexcept
    : listen_fd_(std::move(other.listen_fd_)),
      lock_fd_(std::move(other.lock_fd_)),
      socket_path_(std::move(other.socket_path_)),
      dev_(other.dev_),
      ino_(other.ino_) {}

ClaimedSocket::~ClaimedSocket() {
  listen_fd_.reset();
  if (!lock_fd_.valid()) return;
  // Only our own socket is removed, and only while the lock still guards the name.
  struct stat st {};
  if (::lstat(socket_path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ &&
      st.st_ino == ino_) {
    ::unlink(socket_path_.c_str());
  }
  lock_fd_.reset();
}

bool peer_is_current_user(int connected_fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(connected_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    return false;
  }
  // This process never changes its user, so the system is asked once, not for every connection.
  static const uid_t self = ::geteuid();
  return cred.uid == self;
}

std::optional<pid_t> peer_process_id(int connected_fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(connected_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    return std::nullopt;
  }
  return cred.pid;
}

}  // namespace velmor::platform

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

#include "velmor/platform/switchboard_endpoint.hpp"

namespace velmor::platform {
namespace {

constexpr int kBacklog = 64;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

Result<std::filesystem::path> private_tmp_dir() {
  const std::filesystem::path dir = "/tmp/velmor-kvx-" + std::to_string(::geteuid());
  bool created = false;
  if (::mkdir(dir.c_str(), 0700) == 0) {
    created = true;
  } else if (errno != EEXIST) {
    return err(ClientError::io("create switchboard socket folder " + dir.string(), errno));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return err(ClientError::io("inspect switchboard socket folder " + dir.string(), errno));
  }
  // The umask may have narrowed a folder this call just made.
  if (created && S_ISDIR(st.st_mode) && (st.st_mode & 07777) != 0700) {
    if (::chmod(dir.c_str(), 0700) != 0 || ::lstat(dir.c_str(), &st) != 0) {
      return err(ClientError::io("protect switchboard socket folder " + dir.string(), errno));
    }
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
    return err(ClientError("switchboard socket folder " + dir.string() +
                           " is not a private folder of this user"));
  }
  return dir;
}

}  // namespace

Result<std::filesystem::path> switchboard_socket_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    struct stat st {};
    if (::stat(runtime, &st) != 0) {
      return err(ClientError::io(std::string("inspect XDG_RUNTIME_DIR ") + runtime, errno));
    }
    if (!S_ISDIR(st.st_mode)) {
      return err(ClientError(std::string("XDG_RUNTIME_DIR ") + runtime + " is not a folder"));
    }
    return std::filesystem::path(runtime);
  }
  return private_tmp_dir();
}

Result<SwitchboardEndpoint> SwitchboardEndpoint::claim(const std::filesystem::path& dir,
                                                       std::string_view name) {
  const std::filesystem::path socket_path = dir / std::string(name);
  sockaddr_un addr{};
  if (socket_path.native().size() >= sizeof(addr.sun_path)) {
    return err(ClientError("switchboard socket path is too long: " + socket_path.string()));
  }

  const std::string lock_path = socket_path.string() + ".lock";
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return err(ClientError::io("open switchboard lock file", errno));
  struct stat lock_st {};
  if (::fstat(lock.get(), &lock_st) != 0 || !S_ISREG(lock_st.st_mode)) {
    return err(ClientError("switchboard lock file is not a regular file"));
  }
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return err(ClientError(ErrorSource::io, EADDRINUSE,
                             "another switchboard listener holds " + socket_path.string()));
    }
    return err(ClientError::io("lock switchboard endpoint", errno));
  }

  // The lock is ours, so a socket at the path belongs to a listener that has gone away.
  struct stat st {};
  if (::lstat(socket_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return err(ClientError(ErrorSource::io, EEXIST,
                             "switchboard socket path is taken by something that is not a "
                             "socket: " +
                                 socket_path.string()));
    }
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
      return err(ClientError::io("remove stale switchboard socket", errno));
    }
  } else if (errno != ENOENT) {
    return err(ClientError::io("inspect switchboard socket path", errno));
  }

  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return err(ClientError::io("create switchboard socket", errno));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.native().size());
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return err(ClientError::io("bind switchboard socket", errno));
  }
  // Until this chmod the socket has the umask's mode; the peer-uid check covers that moment.
  struct stat bound {};
  if (::chmod(socket_path.c_str(), 0600) != 0 || ::lstat(socket_path.c_str(), &bound) != 0) {
    const int e = errno;
    ::unlink(socket_path.c_str());
    return err(ClientError::io("protect switchboard socket", e));
  }
  if (::listen(sock.get(), kBacklog) != 0) {
    const int e = errno;
    ::unlink(socket_path.c_str());
    return err(ClientError::io("listen on switchboard socket", e));
  }
  return SwitchboardEndpoint(sock.release(), lock.release(), socket_path, bound.st_dev,
                             bound.st_ino);
}

SwitchboardEndpoint::SwitchboardEndpoint(SwitchboardEndpoint&& other) noexcept
    : listen_fd_(other.listen_fd_),
      lock_fd_(other.lock_fd_),
      socket_path_(std::move(other.socket_path_)),
      dev_(other.dev_),
      ino_(other.ino_) {
  other.listen_fd_ = -1;
  other.lock_fd_ = -1;
}

SwitchboardEndpoint::~SwitchboardEndpoint() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (lock_fd_ < 0) return;
  // Only our own socket is removed, and only while the lock still guards the name.
  struct stat st {};
  if (::lstat(socket_path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ &&
      st.st_ino == ino_) {
    ::unlink(socket_path_.c_str());
  }
  ::close(lock_fd_);
}

int SwitchboardEndpoint::release_listen_fd() {
  const int fd = listen_fd_;
  listen_fd_ = -1;
  return fd;
}

bool peer_is_current_user(int connected_fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(connected_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    return false;
  }
  return cred.uid == ::geteuid();
}

}  // namespace velmor::platform

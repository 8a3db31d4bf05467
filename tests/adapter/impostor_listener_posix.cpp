/*
 * Implements the listener's endpoint and connection over a Unix stream socket. listen_at() binds
 * and listens inside the SocketEndpoint constructor, so a client can connect before accept() is
 * called; accept() then hands out a SocketConnection with a descriptor of its own. Each object
 * closes the descriptor it holds.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "impostor_listener.hpp"

namespace velmor::client {
namespace {

class SocketConnection : public ImpostorListener::Connection {
 public:
  explicit SocketConnection(int fd) : fd_(fd) {}
  ~SocketConnection() override { ::close(fd_); }

  bool write_all(const std::vector<std::uint8_t>& bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      // A signal can interrupt the call before a byte moves; that is no failure, so the same rest
      // is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  std::size_t read_some(std::uint8_t* into, std::size_t size) override {
    for (;;) {
      const ssize_t n = ::read(fd_, into, size);
      if (n < 0 && errno == EINTR) continue;
      // End of stream and a read error both become 0, which ends the loop in serve().
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
  }

 private:
  int fd_;
};

class SocketEndpoint : public ImpostorListener::Endpoint {
 public:
  explicit SocketEndpoint(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // A failed socket() call also ends here, since bind() refuses the descriptor -1. The
    // descriptor is closed by hand because a constructor that throws runs no destructor.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 4) != 0) {
      ::close(fd_);
      throw std::runtime_error("impostor listen");
    }
  }
  ~SocketEndpoint() override { ::close(fd_); }

  std::unique_ptr<ImpostorListener::Connection> accept() override {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return nullptr;
    return std::make_unique<SocketConnection>(c);
  }

 private:
  int fd_ = -1;
};

}  // namespace

std::unique_ptr<ImpostorListener::Endpoint> ImpostorListener::listen_at(
    const std::filesystem::path& path) {
  return std::make_unique<SocketEndpoint>(path);
}

}  // namespace velmor::client

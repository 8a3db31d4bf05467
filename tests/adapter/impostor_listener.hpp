#pragma once
// A listener at the switchboard's endpoint that speaks the server's first message but cannot
// prove the secret; it keeps every byte it receives. It takes one connection, on a thread of its
// own, at a Unix socket on Linux and at the named pipe on Windows.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

namespace velmor::client {

class ImpostorListener {
 public:
  explicit ImpostorListener(const std::filesystem::path& path);
  ~ImpostorListener();
  ImpostorListener(const ImpostorListener&) = delete;
  ImpostorListener& operator=(const ImpostorListener&) = delete;

  // Every byte the adapter sent, once it has closed the connection.
  std::vector<std::uint8_t> received();

  // One accepted connection, and the endpoint that accepts it: each system's own.
  class Connection {
   public:
    virtual ~Connection() = default;
    virtual bool write_all(const std::vector<std::uint8_t>& bytes) = 0;
    // Bytes read into `into`; 0 at the end of the stream or on a failure.
    virtual std::size_t read_some(std::uint8_t* into, std::size_t size) = 0;
  };
  class Endpoint {
   public:
    virtual ~Endpoint() = default;
    // None when no connection came.
    virtual std::unique_ptr<Connection> accept() = 0;
  };
  // Throws when the endpoint cannot be claimed.
  static std::unique_ptr<Endpoint> listen_at(const std::filesystem::path& path);

 private:
  void serve();

  std::unique_ptr<Endpoint> endpoint_;
  std::thread thread_;
  std::vector<std::uint8_t> received_;
};

}  // namespace velmor::client

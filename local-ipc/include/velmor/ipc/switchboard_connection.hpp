#pragma once
// The adapter's end of one switchboard connection. It connects to the endpoint, refuses a server
// that runs as another user before a byte is sent, runs the handshake and refuses a server whose
// proof does not verify, then sends proven request frames and reads proven answers. One send and
// one receive may be under way at once; the server answers in the order of the requests.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/ipc/messages.hpp"
#include "velmor/ipc/switchboard_secret.hpp"

namespace velmor::ipc {

struct ConnectError {
  enum class Kind {
    absent,     // nothing listens at the endpoint
    untrusted,  // the listener runs as another user or could not prove the secret
    failed,     // anything else: the handshake broke off, timed out or was refused
  };
  Kind kind = Kind::failed;
  std::string detail;  // for logs; never holds a secret
};

struct SwitchboardAnswer {
  RequestId request_id{};
  FrameKind kind = FrameKind::Response;  // Response or Error
  std::vector<std::uint8_t> payload;
};

class SwitchboardConnection {
 public:
  struct Parts;
  explicit SwitchboardConnection(std::unique_ptr<Parts> parts);
  SwitchboardConnection(SwitchboardConnection&&) noexcept;
  SwitchboardConnection& operator=(SwitchboardConnection&&) noexcept;
  ~SwitchboardConnection();

  // Connects on the calling coroutine's executor and completes the handshake within
  // `handshake_timeout`.
  static asio::awaitable<Result<SwitchboardConnection, ConnectError>> open(
      std::filesystem::path socket_path, const SwitchboardSecret& secret,
      std::chrono::milliseconds handshake_timeout = std::chrono::milliseconds(3000));

  // Sends `payload` as the next request frame under `route_id`.
  asio::awaitable<Status<>> send(const RequestId& request_id, std::string_view route_id,
                                 std::span<const std::uint8_t> payload);
  // The next answer, checked; none when the server closed the connection between frames.
  asio::awaitable<Result<std::optional<SwitchboardAnswer>>> receive();
  // Ends the connection; a send or receive under way completes with an error.
  void close();

 private:
  std::unique_ptr<Parts> parts_;
};

}  // namespace velmor::ipc

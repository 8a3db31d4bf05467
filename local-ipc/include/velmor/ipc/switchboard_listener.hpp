#pragma once
// The switchboard listener: claims the endpoint named by the switchboard secret, accepts adapters
// and serves each one in a connection session of its own (handshake, proven frames, requests
// handed to the `IpcRequestHandler`). It runs on whatever Asio executor it is given.

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/ipc/listener_status.hpp"
#include "velmor/ipc/request_handler.hpp"
#include "velmor/ipc/switchboard_secret.hpp"

namespace velmor::ipc {

struct ListenerOptions {
  std::chrono::milliseconds handshake_timeout{3000};
  std::chrono::milliseconds request_timeout{480000};
  std::size_t per_connection_requests = 8;
  std::size_t overall_requests = 64;
  // Places for connections. When all are taken, the oldest connection that has not finished its
  // handshake is dropped for a new one; only a listener full of proven connections refuses one.
  std::size_t max_connections = 32;
  // The folder of the endpoint; none: the platform's rule ($XDG_RUNTIME_DIR, else the private
  // `run` folder in the profile folder, `~/.velmor/run/`).
  std::optional<std::filesystem::path> endpoint_dir;
};

// What a successful start returns. Stopping (or dropping the last copy of the handle) ends the
// accept loop; sessions already running go on until they end by themselves.
class SwitchboardHandle {
 public:
  struct Shared;
  explicit SwitchboardHandle(std::shared_ptr<Shared> shared);
  SwitchboardHandle(SwitchboardHandle&&) noexcept = default;
  SwitchboardHandle& operator=(SwitchboardHandle&&) noexcept = default;
  ~SwitchboardHandle();

  void stop();
  const std::shared_ptr<ListenerStatus>& status() const;
  // "velmor-kvx-" and 32 hex digits, and the socket's full path.
  const std::string& pipe_name() const;
  const std::filesystem::path& socket_path() const;

 private:
  std::shared_ptr<Shared> shared_;
};

// Claims the endpoint and spawns the accept loop on `executor`. Fails with "claim Velmor local
// switchboard pipe" (wrapping the cause) when the endpoint cannot be claimed, for example because
// another listener holds it; nothing is left running then.
Result<SwitchboardHandle> start_switchboard_listener(asio::any_io_executor executor,
                                                     SwitchboardSecret secret,
                                                     std::shared_ptr<IpcRequestHandler> handler,
                                                     ListenerOptions options = {});

}  // namespace velmor::ipc

#pragma once
// The adapter's work between the assistant and the switchboard, on one single-threaded executor:
// each message from standard input goes out as one request frame under the route id, up to
// `max_in_flight` at once on one connection, and each answer is written as it comes. Without a
// switchboard every request is answered at once with an error and the next one tries again. A
// connection that breaks sends its retry-safe requests again once on a new connection (waiting
// up to `resend_window` for the program to come back) and answers the others OUTCOME_UNKNOWN.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/base/result.hpp"
#include "velmor/client/mcp_message.hpp"
#include "velmor/ipc/switchboard_connection.hpp"
#include "velmor/ipc/switchboard_secret.hpp"

namespace velmor::client {

struct AdapterOptions {
  std::string route_id;
  std::chrono::milliseconds handshake_timeout{3000};
  std::chrono::milliseconds resend_window{5000};
  std::size_t max_in_flight = 8;
};

// Where the switchboard is, with the secret that opens it.
struct SwitchboardTarget {
  ipc::SwitchboardSecret secret;
  std::filesystem::path socket_path;
};

class AdapterSession {
 public:
  using Locate = std::function<Result<SwitchboardTarget>()>;
  // Writes one line to standard output (the line break is added); false once it cannot.
  using WriteLine = std::function<bool(std::string_view)>;

  AdapterSession(asio::any_io_executor executor, AdapterOptions options, Locate locate,
                 WriteLine write_line);
  AdapterSession(const AdapterSession&) = delete;
  AdapterSession& operator=(const AdapterSession&) = delete;

  // One line of standard input; runs on the executor.
  void submit(std::string line, bool truncated);
  // Sends until `stop`.
  asio::awaitable<void> run();
  // Ends the connection and `run`; what is still waiting is dropped.
  void stop();
  // No more lines come: what was read still goes out and its answers are written, for at most
  // `grace`; then the session stops.
  void end_of_input(std::chrono::milliseconds grace);

 private:
  struct Pending {
    OutgoingMessage message;
    ipc::RequestId request_id{};
    bool resent = false;
  };

  asio::awaitable<Result<std::shared_ptr<ipc::SwitchboardConnection>, ipc::ConnectError>> connect(
      bool resending);
  asio::awaitable<void> receive(std::shared_ptr<ipc::SwitchboardConnection> connection,
                                std::uint64_t generation);
  void deliver(const Pending& pending, ipc::SwitchboardAnswer answer);
  void connection_broke(std::uint64_t generation);
  void fail_waiting(const ipc::PublicIpcError& error);
  void write(const std::optional<std::string>& line);
  void wake();
  void stop_when_drained();
  ipc::RequestId next_request_id();

  asio::any_io_executor executor_;
  AdapterOptions options_;
  Locate locate_;
  WriteLine write_line_;
  // Holds at most one wake-up for the sending loop (a timer would cost system calls each time).
  asio::experimental::channel<void(asio::error_code, bool)> wakeup_;
  std::deque<Pending> waiting_;
  std::deque<Pending> in_flight_;
  std::shared_ptr<ipc::SwitchboardConnection> connection_;
  std::uint64_t generation_ = 0;
  std::uint64_t request_counter_ = 0;
  ipc::RequestId request_id_base_{};
  bool stopping_ = false;
  bool input_ended_ = false;
  std::optional<asio::steady_timer> grace_timer_;
};

}  // namespace velmor::client

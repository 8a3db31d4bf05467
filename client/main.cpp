// velmor-client: the adapter that an assistant application starts. It speaks the MCP stdio
// transport on standard input and output and carries each message to the desktop program's
// switchboard under the application's route id.

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "velmor/client/adapter_arguments.hpp"
#include "velmor/client/adapter_session.hpp"
#include "velmor/client/input_lines.hpp"
#include "velmor/client/output_lines.hpp"
#include "velmor/client/stop_signals.hpp"
#include "velmor/ipc/switchboard_secret.hpp"
#include "velmor/platform/core_dumps.hpp"
#include "velmor/platform/switchboard_endpoint.hpp"

namespace {

using velmor::Result;
using velmor::client::SwitchboardTarget;

// The secret is loaded as the program loads it, once it can be; the endpoint's folder is looked
// up each time, so a program that comes up later is found.
class SwitchboardLocator {
 public:
  Result<SwitchboardTarget> operator()() {
    if (!secret_) {
      auto loaded = velmor::ipc::load_or_create_switchboard_secret();
      if (!loaded) return velmor::err(std::move(loaded).error());
      secret_.emplace(std::move(*loaded));
    }
    auto dir = velmor::platform::switchboard_socket_dir();
    if (!dir) return velmor::err(std::move(dir).error());
    return SwitchboardTarget{secret_->clone(), *dir / velmor::ipc::switchboard_pipe_name(*secret_)};
  }

 private:
  std::optional<velmor::ipc::SwitchboardSecret> secret_;
};

// After the end of input, answers still under way are written for this long at most.
constexpr std::chrono::milliseconds kEndOfInputGrace{500};

}  // namespace

int main(int argc, char** argv) {
  velmor::client::keep_standard_error_unchanged();
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const auto arguments = velmor::client::parse_adapter_arguments(args);
  if (!arguments) {
    std::cerr << velmor::client::kUsage << std::endl;
    return 2;
  }
  // Before the secret is read: a crash leaves no core file holding it or a request's text.
  if (auto forbidden = velmor::platform::forbid_core_dumps(); !forbidden) {
    std::cerr << "velmor-client: could not keep core files off: " << forbidden.error().message()
              << std::endl;
  }
  // A reader that went away is seen as a failed write, not a signal.
  velmor::client::keep_gone_readers_from_ending_the_process();

  asio::io_context io(1);
  velmor::client::AdapterOptions options;
  options.route_id = arguments->route_id;
  velmor::client::AdapterSession session(
      io.get_executor(), options,
      [locator = std::make_shared<SwitchboardLocator>()] { return (*locator)(); },
      [](std::string_view line) { return velmor::client::write_output_line(STDOUT_FILENO, line); });
  // A request to stop ends everything at once, a connect or handshake under way included.
  const velmor::client::StopSignals stop_signals(io.get_executor(), [&] {
    session.stop();
    io.stop();
  });
  asio::steady_timer hard_stop(io);
  // The run ends with the session; whatever else still waits (a read of the switchboard) ends
  // with the executor.
  // A session that failed says why: the assistant sees the end of output, its log this line.
  std::exception_ptr failure;
  asio::co_spawn(io, session.run(), [&](std::exception_ptr e) {
    failure = e;
    io.stop();
  });
  {
    velmor::client::InputLines input(
        io.get_executor(), STDIN_FILENO,
        [&](std::string line, bool truncated) { session.submit(std::move(line), truncated); },
        [&] {
          session.end_of_input(kEndOfInputGrace);
          // Also when a connect or handshake still waits as the grace ends.
          hard_stop.expires_after(kEndOfInputGrace + std::chrono::milliseconds(100));
          hard_stop.async_wait([&](const asio::error_code& ec) {
            if (!ec) io.stop();
          });
        });
    io.run();
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::cerr << "velmor-client: " << e.what() << std::endl;
    } catch (...) {
      std::cerr << "velmor-client: the session failed" << std::endl;
    }
    return 1;
  }
  return 0;
}

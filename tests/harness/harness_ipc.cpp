// velmor-harness ipc-serve: runs the real switchboard listener with the program's secret and
// endpoint rules under a given HOME, with a request handler that answers by payload prefix, so
// that an outside test (or an adapter build) can talk to it over the real socket.

#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "harness_command.hpp"
#include "harness_listener_json.hpp"
#include "velmor/ipc/switchboard_listener.hpp"

namespace velmor::harness {
namespace {

// "echo:..." echoes the payload, "error:CODE" fails with that public error, "sleep:MS" waits
// (cancellably) and echoes, "hang" never finishes (cancellably), "big:N" answers N bytes 'x'.
// A JSON-RPC message (what an adapter sends) is steered the same way by the text of its
// `params.harness` member, and echoed whole. With --echo every payload is echoed, steered or not
// (a program that came back after a restart).
class PrefixHandler final : public ipc::IpcRequestHandler {
 public:
  explicit PrefixHandler(bool echo_only) : echo_only_(echo_only) {}

  asio::awaitable<ipc::IpcReply> handle(ipc::IpcRequest request) override {
    if (echo_only_) co_return std::move(request.payload);
    std::string p(request.payload.begin(), request.payload.end());
    const auto message = nlohmann::json::parse(p, nullptr, false);
    if (message.is_object() && message.contains("params") && message["params"].is_object()) {
      const auto& params = message["params"];
      if (auto steer = params.find("harness"); steer != params.end() && steer->is_string()) {
        p = steer->get<std::string>();
      }
    }
    if (p.rfind("error:", 0) == 0) {
      auto code = ipc::public_ipc_error_code_from_name(p.substr(6));
      co_return ipc::new_public_ipc_error(code ? *code : ipc::PublicIpcErrorCode::INTERNAL);
    }
    if (p.rfind("big:", 0) == 0) {
      co_return std::vector<std::uint8_t>(std::strtoull(p.c_str() + 4, nullptr, 10), 'x');
    }
    if (p.rfind("sleep:", 0) == 0 || p == "hang") {
      const auto wait = p == "hang"
                            ? std::chrono::milliseconds(std::chrono::hours(24 * 365))
                            : std::chrono::milliseconds(std::strtoll(p.c_str() + 6, nullptr, 10));
      asio::steady_timer timer(co_await asio::this_coro::executor, wait);
      auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return ipc::new_public_ipc_error(ipc::PublicIpcErrorCode::INTERNAL);
    }
    co_return std::move(request.payload);
  }

 private:
  bool echo_only_;
};

int ipc_serve(const Args& args) {
  use_profile_dir(args.require("home"));
  if (auto runtime = args.get("runtime-dir")) set_environment("XDG_RUNTIME_DIR", *runtime);
  ipc::ListenerOptions options;
  if (auto ms = args.get("request-timeout-ms")) {
    options.request_timeout = std::chrono::milliseconds(std::stoll(*ms));
  }
  if (auto ms = args.get("handshake-timeout-ms")) {
    options.handshake_timeout = std::chrono::milliseconds(std::stoll(*ms));
  }

  auto secret = ipc::load_or_create_switchboard_secret();
  if (!secret) return fail(secret.error().message());

  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  auto started =
      ipc::start_switchboard_listener(io.get_executor(), std::move(*secret),
                                      std::make_shared<PrefixHandler>(args.flag("echo")), options);
  if (!started) {
    std::string text = started.error().message();
    for (const ClientError* e = started.error().cause(); e != nullptr; e = e->cause()) {
      text += ": " + e->message();
    }
    return fail(text);
  }
  std::thread runner([&io] { io.run(); });
  std::cout << json_line({{"socket", started->socket_path().string()},
                          {"pipe_name", started->pipe_name()}})
            << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "status") {
      std::cout << json_line(listener_status_json(started->status()->snapshot())) << std::endl;
    } else if (line == "stop") {
      started->stop();
    }
  }
  started->stop();
  guard.reset();
  io.stop();
  runner.join();
  return 0;
}

const HarnessCommand kIpcServe("ipc-serve",
                               "ipc-serve --home DIR [--runtime-dir DIR] [--request-timeout-ms N] "
                               "[--handshake-timeout-ms N] [--echo]   (stdin: status | stop)",
                               ipc_serve);

}  // namespace
}  // namespace velmor::harness

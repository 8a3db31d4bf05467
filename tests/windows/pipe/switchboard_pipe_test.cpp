// The switchboard over the named pipe: the listener in this process, the adapter's connection in
// this one or in a second process, with proven frames both ways, the handshake's deadline, a
// request cut short when its adapter leaves, the end of the accept loop, and an absent pipe.

#include <winsock2.h>
// After <winsock2.h>, which Asio needs before <windows.h>:
#include <windows.h>
// After <windows.h>:
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "own_child.hpp"
#include "velmor/ipc/switchboard_connection.hpp"
#include "velmor/ipc/switchboard_listener.hpp"
#include "velmor/platform/named_pipe.hpp"

namespace velmor::ipc {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// The same secret in both processes; a second byte in the name keeps parallel runs apart.
SwitchboardSecret test_secret(std::uint8_t run) {
  std::array<std::uint8_t, 32> raw{};
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 7 + 1);
  raw[0] = run;
  return *SwitchboardSecret::from_bytes(raw);
}

// Echoes "route|payload"; "hang" waits until it is cancelled, and counts that.
class EchoHandler final : public IpcRequestHandler {
 public:
  asio::awaitable<IpcReply> handle(IpcRequest request) override {
    if (std::string(request.payload.begin(), request.payload.end()) == "hang") {
      asio::steady_timer timer(co_await asio::this_coro::executor, 24h);
      auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) cancelled.store(true);
      co_return bytes("late");
    }
    std::string answer = request.route_id + "|";
    answer.append(request.payload.begin(), request.payload.end());
    co_return bytes(answer);
  }
  std::atomic<bool> cancelled{false};
};

// An io_context on a thread of its own for the listener.
struct ServerThread {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~ServerThread() {
    work.reset();
    io.stop();
    thread.join();
  }
};

// Runs `body` on an io_context of its own until it ends.
template <class Body>
auto run_client(Body body) {
  asio::io_context io;
  auto future = asio::co_spawn(io, body(io), asio::use_future);
  io.run();
  return future.get();
}

// Opens, sends "payload" under `route`, and gives the answer's text. The coroutine keeps its own
// copy of the secret.
asio::awaitable<std::string> one_request(std::filesystem::path pipe, SwitchboardSecret secret,
                                         std::string route, std::string payload) {
  auto connection = co_await SwitchboardConnection::open(pipe, secret);
  if (!connection) co_return "open failed: " + connection.error().detail;
  const RequestId id{1, 2, 3};
  auto sent = co_await connection->send(id, route, bytes(payload));
  if (!sent) co_return "send failed: " + sent.error().message();
  auto answer = co_await connection->receive();
  if (!answer) co_return "receive failed: " + answer.error().message();
  if (!*answer) co_return "closed";
  connection->close();
  if ((*answer)->request_id != id) co_return "wrong request id";
  co_return std::string((*answer)->payload.begin(), (*answer)->payload.end());
}

TEST(SwitchboardPipeIpc, AProvenRequestAndItsAnswerCrossThePipe) {
  ServerThread server;
  auto handler = std::make_shared<EchoHandler>();
  auto handle = start_switchboard_listener(server.io.get_executor(), test_secret(1), handler);
  ASSERT_TRUE(handle) << handle.error().message();
  EXPECT_EQ(
      handle->socket_path().wstring(),
      L"\\\\.\\pipe\\" + std::wstring(handle->pipe_name().begin(), handle->pipe_name().end()));
  EXPECT_TRUE(handle->status()->running.load());

  const SwitchboardSecret secret = test_secret(1);
  // Three adapters one after another: each one finds a fresh instance.
  for (int i = 0; i < 3; ++i) {
    const std::string payload = "hello " + std::to_string(i);
    EXPECT_EQ(run_client([&](asio::io_context&) {
                return one_request(handle->socket_path(), secret.clone(), "route_abcdefghijklmnop",
                                   payload);
              }),
              "route_abcdefghijklmnop|" + payload);
  }
  handle->stop();
  // The loop ends once the stop has reached it; its end is what is waited for.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (handle->status()->running.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(handle->status()->running.load());
  const auto after = run_client([&](asio::io_context&) -> asio::awaitable<ConnectError::Kind> {
    auto connection = co_await SwitchboardConnection::open(handle->socket_path(), secret);
    co_return connection ? ConnectError::Kind::failed : connection.error().kind;
  });
  EXPECT_EQ(after, ConnectError::Kind::absent);
}

TEST(SwitchboardPipeIpc, AWrongSecretIsRefusedAndTheServerStaysUp) {
  ServerThread server;
  auto handle = start_switchboard_listener(server.io.get_executor(), test_secret(2),
                                           std::make_shared<EchoHandler>());
  ASSERT_TRUE(handle) << handle.error().message();
  const SwitchboardSecret wrong = test_secret(3);
  const std::string refused = run_client([&](asio::io_context&) {
    return one_request(handle->socket_path(), wrong.clone(), "route_abcdefghijklmnop", "x");
  });
  EXPECT_EQ(refused.rfind("open failed", 0), 0u) << refused;
  EXPECT_EQ(run_client([&](asio::io_context&) {
              return one_request(handle->socket_path(), test_secret(2), "route_abcdefghijklmnop",
                                 "again");
            }),
            "route_abcdefghijklmnop|again");
}

TEST(SwitchboardPipeIpc, ARequestWhoseAdapterLeavesIsCancelled) {
  ServerThread server;
  auto handler = std::make_shared<EchoHandler>();
  auto handle = start_switchboard_listener(server.io.get_executor(), test_secret(4), handler);
  ASSERT_TRUE(handle) << handle.error().message();
  const SwitchboardSecret secret = test_secret(4);
  run_client([&](asio::io_context&) -> asio::awaitable<int> {
    auto connection = co_await SwitchboardConnection::open(handle->socket_path(), secret);
    EXPECT_TRUE(connection);
    if (!connection) co_return 0;
    auto sent = co_await connection->send(RequestId{9}, "route_abcdefghijklmnop", bytes("hang"));
    EXPECT_TRUE(sent);
    // Leaves once the request is in the handler.
    while (handle->status()->inflight_requests.load() == 0) {
      asio::steady_timer tick(co_await asio::this_coro::executor, 1ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    connection->close();
    co_return 0;
  });
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!handler->cancelled.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(handler->cancelled.load());
}

TEST(SwitchboardPipeIpc, NothingListeningIsAbsent) {
  const auto kind = run_client([&](asio::io_context&) -> asio::awaitable<ConnectError::Kind> {
    auto connection =
        co_await SwitchboardConnection::open(LR"(\\.\pipe\velmor-kvx-nobody-here)", test_secret(5));
    co_return connection ? ConnectError::Kind::failed : connection.error().kind;
  });
  EXPECT_EQ(kind, ConnectError::Kind::absent);
}

// The child's part: one request over the pipe named by the parent; exits 0 on the right answer.
TEST(SwitchboardPipeIpcChild, SendsOneRequest) {
  const auto pipe = testing::child_argument();
  if (!pipe) GTEST_SKIP() << "run by SwitchboardPipeIpc.FramesCrossTwoProcesses";
  EXPECT_EQ(run_client([&](asio::io_context&) {
              return one_request(*pipe, test_secret(6), "route_childchildchild", "from a child");
            }),
            "route_childchildchild|from a child");
}

TEST(SwitchboardPipeIpc, FramesCrossTwoProcesses) {
  ServerThread server;
  auto handle = start_switchboard_listener(server.io.get_executor(), test_secret(6),
                                           std::make_shared<EchoHandler>());
  ASSERT_TRUE(handle) << handle.error().message();
  testing::OwnChild child("SwitchboardPipeIpcChild.SendsOneRequest",
                          handle->socket_path().string());
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.wait(), 0u);
}

}  // namespace
}  // namespace velmor::ipc

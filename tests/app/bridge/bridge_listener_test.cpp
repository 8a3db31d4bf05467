// Starting the bridge's listener: the events the page receives, the retries against an endpoint
// that another process holds, a secret that cannot be read, and the replacement of a listener
// that stopped.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "fixtures/bridge_fixture.hpp"
#include "velmor/app/bridge/bridge_commands.hpp"
#include "velmor/testing/child_process.hpp"

namespace velmor::app {
namespace {

using namespace std::chrono_literals;

class BridgeListenerTest : public BridgeTest {};

// Counts the opens of one file from the moment it is made.
class OpenCounter {
 public:
  explicit OpenCounter(const std::string& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    // Opens and closes alternate, so no two queued events are alike and none is merged.
    EXPECT_GE(::inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE), 0);
  }
  ~OpenCounter() { ::close(fd_); }
  OpenCounter(const OpenCounter&) = delete;
  OpenCounter& operator=(const OpenCounter&) = delete;

  // The opens queued so far (each is queued by the open call itself).
  int opens() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->mask & IN_OPEN) ++opens_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return opens_;
  }

 private:
  int fd_;
  int opens_ = 0;
};

TEST_F(BridgeListenerTest, AStartSendsOneEventAndActivatesASecondStartSendsNone) {
  start_listener();
  EXPECT_EQ(events->count(kBridgeStartedEvent), 1u);
  EXPECT_EQ(events->all().front().second, nlohmann::json(nullptr));
  EXPECT_EQ(phase(), BridgePhaseKind::ready);
  ASSERT_TRUE(std::filesystem::exists(bridge()->listener->socket_path()));

  start_listener();
  EXPECT_EQ(events->count(kBridgeStartedEvent), 1u) << "a running listener is left alone";
  EXPECT_EQ(events->all().size(), 1u);
}

TEST_F(BridgeListenerTest, AStartWithoutStoredSignInStaysSignedOutQuietly) {
  ASSERT_TRUE(mark_signed_out());
  start_listener();
  EXPECT_EQ(events->count(kBridgeStartedEvent), 1u);
  EXPECT_EQ(phase(), BridgePhaseKind::signed_out);
  EXPECT_FALSE(bridge()->last_error);
}

TEST_F(BridgeListenerTest, AnEndpointHeldByAnotherProcessFailsAfterEightAttempts) {
  // The other process is an ipc-serve with the same HOME and endpoint folder: the same secret,
  // hence the same endpoint name.
  auto secret = ipc::load_or_create_switchboard_secret();
  ASSERT_TRUE(secret.ok());
  const auto socket = endpoint_dir.path() / ipc::switchboard_pipe_name(*secret);
  auto holder = std::make_unique<testing::LineChild>(
      VELMOR_HARNESS_PATH,
      std::vector<std::string>{"ipc-serve", "--home", home.path().string(), "--runtime-dir",
                               endpoint_dir.path().string()},
      testing::ChildOptions{{testing::no_session_bus_env()}, "", 60000ms});
  auto claimed = holder->read_line();
  ASSERT_TRUE(claimed);
  ASSERT_EQ(nlohmann::json::parse(*claimed).at("socket"), socket.string());

  // Every attempt opens the endpoint's lock file once (and closes it when the lock is refused).
  OpenCounter attempts(socket.string() + ".lock");
  const auto before = phase();
  const auto started = std::chrono::steady_clock::now();
  auto failed = run(start_bridge_listener(events, bridge()));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(attempts.opens(), kListenerStartAttempts);
  ASSERT_FALSE(failed.ok());
  const std::string text =
      "The local MCP bridge listener could not start (operating system error " +
      std::to_string(EADDRINUSE) + "). Close any older Velmor window and retry the connection.";
  EXPECT_EQ(failed.error().message(), text);
  EXPECT_GE(took, 7 * kListenerRetryDelay) << "seven waits between eight attempts";
  ASSERT_EQ(events->count(kBridgeErrorEvent), 1u);
  EXPECT_EQ(events->all().back().second, nlohmann::json(text));
  EXPECT_EQ(bridge()->last_error, text);
  EXPECT_EQ(phase(), before) << "no activation after a failed start";
  EXPECT_EQ(run(bridge_status(bridge())).last_error, text);

  holder.reset();  // ends it, and its claim with it
  start_listener();
  EXPECT_EQ(events->count(kBridgeStartedEvent), 1u);
  EXPECT_FALSE(bridge()->last_error);
  EXPECT_EQ(phase(), BridgePhaseKind::ready);
}

TEST_F(BridgeListenerTest, AnUnreadableSecretFailsWithoutAnAttempt) {
  int loads = 0;
  options.load_switchboard_secret = [&loads]() -> Result<ipc::SwitchboardSecret> {
    ++loads;
    return err(ClientError("credential store refused"));
  };
  auto failed = run(start_bridge_listener(events, bridge()));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), kSwitchboardSecretUnavailableText);
  EXPECT_EQ(loads, 1);
  EXPECT_FALSE(bridge()->listener);
  ASSERT_EQ(events->count(kBridgeErrorEvent), 1u);
  EXPECT_EQ(events->all().back().second,
            nlohmann::json(std::string(kSwitchboardSecretUnavailableText)));
  EXPECT_EQ(bridge()->last_error, std::string(kSwitchboardSecretUnavailableText));
}

TEST_F(BridgeListenerTest, AStoppedListenerIsReplacedAtTheNextStart) {
  start_listener();
  const auto status = bridge()->listener->status();
  bridge()->listener->stop();
  for (int i = 0; i < 500 && status->running.load(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(status->running.load());
  EXPECT_FALSE(run(bridge_listener_snapshot(bridge())).running);

  start_listener();
  EXPECT_EQ(events->count(kBridgeStartedEvent), 2u);
  EXPECT_TRUE(run(bridge_listener_snapshot(bridge())).running);
  EXPECT_NE(bridge()->listener->status(), status);
}

TEST_F(BridgeListenerTest, AStartWhileDrainingRestartsTheListenerWithoutActivation) {
  start_listener();
  run(drain_bridge(bridge()));
  run(stop_bridge_listener(bridge()));
  ASSERT_FALSE(run(bridge_listener_snapshot(bridge())).running);

  start_listener();
  EXPECT_EQ(events->count(kBridgeStartedEvent), 2u);
  EXPECT_TRUE(run(bridge_listener_snapshot(bridge())).running);
  EXPECT_EQ(phase(), BridgePhaseKind::draining) << "no activation while draining";
  auto adapter = connect_adapter();
  auto answer = adapter.request(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(testing::parse_error_object(answer->payload)->code, "LOCAL_BUSY");
}

}  // namespace
}  // namespace velmor::app

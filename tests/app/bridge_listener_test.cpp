// Starting the bridge's listener: the events the page receives, the retries against an endpoint
// that another process holds, a secret that cannot be read, and the replacement of a listener
// that stopped.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "bridge_fixture.hpp"
#include "velmor/app/bridge/bridge_commands.hpp"
#include "velmor/testing/child_process.hpp"

namespace velmor::app {
namespace {

using namespace std::chrono_literals;

// Drives `start_bridge_listener` on the fixture's run time and then compares what it left behind:
// the recorded events, the manager's `last_error` and the bridge phase. A start that succeeds
// sends one started event and activates the bridge; one that fails sends one error event, keeps
// the same text in `last_error` and leaves the phase alone. The manager is made at the first
// `bridge()` call, so changes to `options` have to come before it.
class BridgeListenerTest : public BridgeTest {};

TEST_F(BridgeListenerTest, AStartSendsOneEventAndActivatesASecondStartSendsNone) {
  start_listener();
  EXPECT_EQ(events->count(kBridgeStartedEvent), 1u);
  EXPECT_EQ(events->all().front().second, nlohmann::json(nullptr));
  EXPECT_EQ(phase(), BridgePhaseKind::ready);
  ASSERT_TRUE(std::filesystem::exists(bridge()->listener->socket_path()));

  // The second start finds a running listener, so neither an event nor a new activation follows.
  start_listener();
  EXPECT_EQ(events->count(kBridgeStartedEvent), 1u) << "a running listener is left alone";
  EXPECT_EQ(events->all().size(), 1u);
}

TEST_F(BridgeListenerTest, AStartWithoutStoredSignInStaysSignedOutQuietly) {
  ASSERT_TRUE(mark_signed_out());
  start_listener();
  // The started event reports the listener, not the sign-in: it is sent although activation ends
  // in `signed_out`, which is a phase and not an error.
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
  // Waiting for the child's report puts its claim before the start below; without it the test's
  // own listener could take the endpoint first.
  auto claimed = holder->read_line();
  ASSERT_TRUE(claimed);
  ASSERT_EQ(nlohmann::json::parse(*claimed).at("socket"), socket.string());

  // Reading the phase also makes the manager, still without a listener.
  const auto before = phase();
  const auto started = std::chrono::steady_clock::now();
  auto failed = run(start_bridge_listener(events, bridge()));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(failed.ok());
  const std::string text =
      "The local MCP bridge listener could not start (operating system error " +
      std::to_string(EADDRINUSE) + "). Close any older Velmor window and retry the connection.";
  EXPECT_EQ(failed.error(), text);
  EXPECT_GE(took, 7 * kListenerRetryDelay) << "seven waits between eight attempts";
  // Eight attempts make one report: the event is sent when the retries are used up, not for each
  // attempt.
  ASSERT_EQ(events->count(kBridgeErrorEvent), 1u);
  EXPECT_EQ(events->all().back().second, nlohmann::json(text));
  EXPECT_EQ(bridge()->last_error, text);
  EXPECT_EQ(phase(), before) << "no activation after a failed start";
  EXPECT_EQ(run(bridge_status(bridge())).last_error, text);

  holder.reset();  // ends it, and its claim with it
  start_listener();
  EXPECT_EQ(events->count(kBridgeStartedEvent), 1u);
  // A successful start clears the text that the failed one stored.
  EXPECT_FALSE(bridge()->last_error);
  EXPECT_EQ(phase(), BridgePhaseKind::ready);
}

TEST_F(BridgeListenerTest, AnUnreadableSecretFailsWithoutAnAttempt) {
  int loads = 0;
  // Replaced before the first `bridge()` call, because the manager is made with `options` as they
  // are then.
  options.load_switchboard_secret = [&loads]() -> Result<ipc::SwitchboardSecret> {
    ++loads;
    return err(ClientError("credential store refused"));
  };
  auto failed = run(start_bridge_listener(events, bridge()));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), kSwitchboardSecretUnavailableText);
  // One load means that the retry loop, meant for a held endpoint, is not entered for a secret
  // that fails to load.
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
  // `running` may still be true when `stop` returns, so it is polled: 500 rounds of 5 ms, about
  // 2.5 s at most.
  for (int i = 0; i < 500 && status->running.load(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(status->running.load());
  EXPECT_FALSE(run(bridge_listener_snapshot(bridge())).running);

  start_listener();
  EXPECT_EQ(events->count(kBridgeStartedEvent), 2u);
  EXPECT_TRUE(run(bridge_listener_snapshot(bridge())).running);
  // A different status object shows that a new listener was made and the stopped one was not
  // revived.
  EXPECT_NE(bridge()->listener->status(), status);
}

}  // namespace
}  // namespace velmor::app

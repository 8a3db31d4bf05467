// The MCP SDK's client through the built adapter, the real bridge of `velmor-harness
// bridge-serve` and its forwarding, to the SDK's own server standing in for the service; and
// the update's end of running adapters, after which a fresh adapter serves the next request.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "velmor/core/records/stored_session.hpp"
#include "velmor/testing/child_process.hpp"
#include "velmor/testing/temp_home.hpp"
#include "velmor/testing/test_session.hpp"

namespace velmor::client {
namespace {

using nlohmann::json;

class AdapterProcessThroughTheBridge : public ::testing::Test {
 protected:
  void SetUp() override { setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1); }

  testing::ChildOptions child_env() const {
    testing::ChildOptions options;
    options.env = {testing::no_session_bus_env(), {"XDG_RUNTIME_DIR", runtime.path().string()}};
    return options;
  }

  // The bridge for a stored sign-in whose service is at `gateway`, once it listens; the route id
  // of the application `claude`.
  std::string start_bridge(const std::string& gateway) {
    StoredCredentials creds = session.credentials(gateway);
    creds.vault_passphrase = SecretString("default vault passphrase");
    EXPECT_TRUE(save_stored_credentials(creds).ok());
    bridge = std::make_unique<testing::LineChild>(
        VELMOR_HARNESS_PATH, std::vector<std::string>{"bridge-serve", "--http-timeout-ms", "20000"},
        child_env());
    EXPECT_TRUE(bridge->read_line());  // the endpoint
    EXPECT_EQ(bridge->read_line(), R"({"event":"bridge:started","payload":null})");
    auto route = testing::run_harness({"route-id", "claude"}, child_env());
    EXPECT_EQ(route.exit_code, 0) << route.err;
    return route.out.substr(0, route.out.size() - 1);
  }

  // The script with the SDK's server and client; its server stands in for the service.
  static testing::LineChild start_sdk() {
    return testing::LineChild(VELMOR_NODE_PATH,
                              {std::string(VELMOR_ADAPTER_SDK_DIR) + "/sdk_round_trip.mjs"});
  }
  // The stand-in's address, once it listens.
  static std::string service_url(testing::LineChild& sdk) {
    auto port_line = sdk.read_line(std::chrono::seconds(60));
    EXPECT_TRUE(port_line) << "the SDK's server did not start";
    if (!port_line) return "http://127.0.0.1:1";
    return "http://127.0.0.1:" + std::to_string(json::parse(*port_line).at("port").get<int>());
  }

  testing::TempHome home;
  testing::TempDir runtime;
  testing::TestSession session;
  std::unique_ptr<testing::LineChild> bridge;
};

TEST_F(AdapterProcessThroughTheBridge, TheSdkClientReachesTheSdkServerByteForByte) {
  testing::LineChild sdk = start_sdk();
  const std::string route = start_bridge(service_url(sdk));

  const json order = {{"adapter", VELMOR_CLIENT_PATH},
                      {"route", route},
                      {"env",
                       {{"HOME", home.path().string()},
                        {"XDG_RUNTIME_DIR", runtime.path().string()},
                        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}}}};
  ASSERT_TRUE(sdk.write_line(order.dump()));
  auto outcome_line = sdk.read_line(std::chrono::seconds(120));
  ASSERT_TRUE(outcome_line);
  const json outcome = json::parse(*outcome_line);
  EXPECT_TRUE(outcome.at("ok").get<bool>()) << outcome.dump(2);
  // initialize, notifications/initialized, tools/list, tools/call, resources/list; the
  // notification's 202 has no answer.
  EXPECT_EQ(outcome.at("requests"), 5);
  EXPECT_EQ(outcome.at("answers"), 4);
  EXPECT_EQ(outcome.at("error_code"), -32601);
  EXPECT_EQ(sdk.wait(), 0);
}

TEST_F(AdapterProcessThroughTheBridge, TheUpdateEndsARunningAdapterAndAFreshOneServes) {
  testing::LineChild sdk = start_sdk();
  const std::string route = start_bridge(service_url(sdk));
  const std::string initialize =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"claude","version":"1.0"}}})";

  testing::LineChild running(VELMOR_CLIENT_PATH, {"run", "--route-id", route}, child_env());
  ASSERT_TRUE(running.write_line(initialize));
  auto first = running.read_line(std::chrono::seconds(60));
  ASSERT_TRUE(first);
  EXPECT_EQ(json::parse(*first).at("id"), 1);

  // The update's install step ends adapters by their executable's name.
  auto ended = testing::run_harness({"terminate-adapters"});
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_EQ(running.read_line(), std::nullopt);
  EXPECT_TRUE(running.ended());

  // The assistant starts the adapter again for its next request.
  testing::LineChild fresh(VELMOR_CLIENT_PATH, {"run", "--route-id", route}, child_env());
  ASSERT_TRUE(fresh.write_line(initialize));
  auto again = fresh.read_line(std::chrono::seconds(60));
  ASSERT_TRUE(again);
  const json answer = json::parse(*again);
  EXPECT_EQ(answer.at("id"), 1);
  EXPECT_EQ(answer.at("result").at("serverInfo").at("name"), "velmor-service-stand-in");
  fresh.close_stdin();
  EXPECT_EQ(fresh.wait(), 0);
}

}  // namespace
}  // namespace velmor::client

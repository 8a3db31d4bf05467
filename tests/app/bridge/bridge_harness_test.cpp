// The harness's bridge subcommands in processes of their own: `command` runs one page command,
// `route-id` prints an application's route id, and `bridge-serve` runs the bridge on the real
// listener, reporting page events and command answers on stdout while an adapter talks to it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "velmor/core/records/stored_session.hpp"
#include "velmor/ipc/switchboard_secret.hpp"
#include "velmor/testing/adapter_client.hpp"
#include "velmor/testing/child_process.hpp"
#include "velmor/testing/scoped_env.hpp"
#include "velmor/testing/service_stand_in.hpp"
#include "velmor/testing/temp_home.hpp"
#include "velmor/testing/test_session.hpp"

namespace velmor::app {
namespace {

using nlohmann::json;
using testing::StandInReply;

// There is no line end here, because `command` prints the record as a line of its own while
// `bridge-serve` puts it inside a larger answer.
constexpr const char* kReadyStatus =
    R"({"active_connections":0,"inflight_requests":0,"last_error":null,"phase":"ready",)"
    R"("route_changes":0,"running":true})";

class BridgeHarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No session bus: every process keeps its keys and the switchboard secret under HOME.
    const auto [bus_name, bus_value] = ::velmor::testing::no_session_bus_env();
    ::velmor::testing::set_env(bus_name.c_str(), bus_value.c_str());
    StoredCredentials creds = session.credentials(service.url());
    creds.vault_passphrase = SecretString("default vault passphrase");
    ASSERT_TRUE(save_stored_credentials(creds).ok());
  }

  // Takes the arguments by value and appends to the copy, so the case tables stay unchanged and
  // the subcommand keeps its first place.
  std::vector<std::string> with_runtime_dir(std::vector<std::string> args) const {
    args.push_back("--runtime-dir");
    args.push_back(runtime_dir.path().string());
    return args;
  }

  // Members are built in this order and destroyed in reverse, so the temporary home exists before
  // the others and goes last.
  testing::TempHome home;
  testing::TempDir runtime_dir;
  testing::ServiceStandIn service;
  testing::TestSession session;
};

TEST_F(BridgeHarnessTest, CommandRunsOnePageCommandAndPrintsItsAnswer) {
  auto status = testing::run_harness(with_runtime_dir({"command", "client_bridge_status"}));
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out, std::string(kReadyStatus) + "\n");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The first two cases stop at argument reading, the first because leaving out `--args` supplies
  // no `appId`. The third has good arguments and fails in the command's body, and the last finds
  // no command, since names are case-sensitive. All end alike: exit code 1, the text on stderr and
  // nothing on stdout.
  const std::vector<Case> failures = {
      {{"command", "client_remove_app_route"},
       "invalid argument \"appId\" for command client_remove_app_route\n"},
      {{"command", "client_set_app_pinned", "--args", R"({"appId":"route_x","pinned":1})"},
       "invalid argument \"pinned\" for command client_set_app_pinned\n"},
      {{"command", "client_remove_app_route", "--args", R"({"appId":"route_nobody_here"})"},
       "MCP app is not registered yet\n"},
      {{"command", "Client_bridge_status"}, "command Client_bridge_status not found\n"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.args[1]);
    auto run = testing::run_harness(with_runtime_dir(c.args));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(BridgeHarnessTest, RouteIdPrintsTheApplicationsRouteForTheStoredSignIn) {
  auto claude = testing::run_harness({"route-id", "claude"});
  ASSERT_EQ(claude.exit_code, 0) << claude.err;
  // `regex_match` covers the whole output, so anything printed besides the id and its line end
  // would fail.
  EXPECT_TRUE(std::regex_match(claude.out, std::regex("route_[0-9a-f]{64}\n"))) << claude.out;
  // Outer spaces and letter case do not count: " Claude " gives the same id as "claude".
  auto again = testing::run_harness({"route-id", " Claude "});
  EXPECT_EQ(again.out, claude.out) << "the name is normalised";

  // The mark is written by this process and seen by the next child through the shared HOME.
  ASSERT_TRUE(mark_signed_out());
  auto signed_out = testing::run_harness({"route-id", "claude"});
  EXPECT_EQ(signed_out.exit_code, 1);
  EXPECT_EQ(signed_out.err, "Sign in first\n");
}

TEST_F(BridgeHarnessTest, BridgeServeReportsEventsAnswersCommandsAndForwards) {
  const std::string reply = R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18"}})";
  service.set_default("POST", "/mcp", StandInReply::text(200, reply, "application/json"));
  testing::LineChild serve(VELMOR_HARNESS_PATH,
                           with_runtime_dir({"bridge-serve", "--http-timeout-ms", "5000"}),
                           testing::ChildOptions{{testing::no_session_bus_env()}, "", {}});
  // The order of the output is fixed: the endpoint comes first, since a client needs the socket
  // path from it, and then the started event.
  auto endpoint_line = serve.read_line();
  ASSERT_TRUE(endpoint_line);
  const json endpoint = json::parse(*endpoint_line);
  ASSERT_TRUE(endpoint.contains("socket"));
  // `rfind` with position 0 looks only at the start of the text, so a result of 0 means that the
  // name has this prefix.
  EXPECT_EQ(endpoint.at("pipe_name").get<std::string>().rfind("velmor-kvx-", 0), 0u);
  EXPECT_EQ(serve.read_line(), R"({"event":"bridge:started","payload":null})");

  // A line holds the word, an id, the command and, where needed, its arguments as JSON. The id
  // comes back as a string, "7", so that answers can be matched to their lines.
  ASSERT_TRUE(serve.write_line("command 7 client_bridge_status"));
  EXPECT_EQ(serve.read_line(),
            std::string(R"({"id":"7","ok":true,"result":)") + kReadyStatus + "}");
  // A refused command is an answer like any other: the process goes on and takes the next line.
  ASSERT_TRUE(serve.write_line("command 8 client_set_app_pinned {\"appId\":\"route_x\"}"));
  EXPECT_EQ(
      serve.read_line(),
      R"({"id":"8","ok":false,"error":"invalid argument \"pinned\" for command client_set_app_pinned"})");

  // An adapter of a known application: its `initialize` registers it and goes to the service.
  auto route = testing::run_harness({"route-id", "claude"});
  ASSERT_EQ(route.exit_code, 0) << route.err;
  // Cuts off the line end, which must not become part of the id sent with the requests.
  const std::string route_id = route.out.substr(0, route.out.size() - 1);
  // The child has no session bus either, so both processes find the same secret under HOME. With
  // another one the handshake would not succeed.
  auto secret = ipc::load_or_create_switchboard_secret();
  ASSERT_TRUE(secret.ok());
  testing::Key32 key{};
  std::copy(secret->key().begin(), secret->key().end(), key.begin());
  auto adapter = testing::AdapterClient::connect(endpoint.at("socket").get<std::string>());
  ASSERT_TRUE(adapter);
  ASSERT_TRUE(adapter->handshake(key));
  // The client name must be the application whose route id is used, because this request is what
  // registers it.
  const std::string initialize =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"claude","version":"1.0"}}})";
  auto answer = adapter->request(initialize, route_id);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, "Response");
  // The service's reply reaches the adapter byte for byte, and the checks below show the same for
  // the request on its way out.
  EXPECT_EQ(std::string(answer->payload.begin(), answer->payload.end()), reply);
  ASSERT_EQ(service.count("POST", "/mcp"), 1u);
  const auto posted = service.requests_to("POST", "/mcp").at(0);
  EXPECT_EQ(posted.body, initialize);
  EXPECT_EQ(posted.header("X-Velmor-MCP-App-ID"), route_id);

  ASSERT_TRUE(serve.write_line("status"));
  // Unlike the answer to a command, this record has no id or envelope around it, so its members
  // are read at the top level.
  const json status = json::parse(*serve.read_line());
  EXPECT_EQ(status.at("running"), true);
  // The adapter is still connected, so it must stay in scope up to here.
  EXPECT_EQ(status.at("active_connections"), 1);
  // The bridge status counts the recorded route, for the page's poll; a later request does not.
  const std::string listed = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
  // Waiting for this second answer matters: the count is read only after the request is done, so a
  // count of 1 shows that it added nothing.
  ASSERT_TRUE(adapter->request(listed, route_id));
  ASSERT_TRUE(serve.write_line("command 9 client_bridge_status"));
  const json bridge = json::parse(*serve.read_line());
  EXPECT_EQ(bridge.at("result").at("route_changes"), 1) << bridge;

  // The adapter's connection is still open, and the stop must end the process with code 0 all the
  // same.
  ASSERT_TRUE(serve.write_line("stop"));
  EXPECT_EQ(serve.wait(), 0);
}

TEST_F(BridgeHarnessTest, BridgeServeEndsAtTheEndOfInputWithCommandsStillRunning) {
  // The held reply keeps the command in flight for as long as the test needs it.
  service.set_default("GET", "/api/v1/me", StandInReply::json(200, json::object()).held());
  testing::LineChild serve(VELMOR_HARNESS_PATH, with_runtime_dir({"bridge-serve"}),
                           testing::ChildOptions{{testing::no_session_bus_env()}, "", {}});
  ASSERT_TRUE(serve.read_line());  // the endpoint
  ASSERT_TRUE(serve.read_line());  // bridge:started
  // Even an empty selection asks the service for the account, which gives the blocking request
  // this test needs.
  ASSERT_TRUE(serve.write_line(R"(command 1 client_set_open_vaults {"vaultIds":[]})"));
  // Input may be closed only once the request has arrived; closed earlier, the process could end
  // with no command running and the test would show nothing.
  ASSERT_TRUE(service.wait_for("GET", "/api/v1/me", 1));
  serve.close_stdin();
  // The blocking request ends only with its reply; the command's answer is not printed.
  service.release_held();
  // The end of input counts as a normal stop: the exit code is 0 although a command was cut short.
  EXPECT_EQ(serve.wait(), 0);
}

}  // namespace
}  // namespace velmor::app

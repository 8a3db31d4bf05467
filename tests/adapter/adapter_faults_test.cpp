// The built velmor-client between a test that plays the assistant (its standard input and
// output) and the real switchboard of `velmor-harness ipc-serve`, through the faults an
// assistant meets: the program absent, restarted with requests in flight, a listener that does
// not know the secret or belongs to another user, bad lines, and the end of its input.

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "impostor_listener.hpp"
#include "velmor/ipc/messages.hpp"
#include "velmor/ipc/switchboard_secret.hpp"
#include "velmor/testing/adapter_client.hpp"
#include "velmor/testing/child_process.hpp"
#include "velmor/testing/scoped_env.hpp"
#include "velmor/testing/temp_home.hpp"

namespace velmor::client {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kRoute = "route_0123456789abcdef";

class AdapterProcessFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    // No session bus: the secret lives in the fallback file under HOME, for every process.
    const auto no_bus = testing::no_session_bus_env();
    testing::set_env(no_bus.first.c_str(), no_bus.second.c_str());
    auto secret = ipc::load_or_create_switchboard_secret();
    ASSERT_TRUE(secret.ok());
    socket_path =
        testing::switchboard_endpoint_in(runtime.path(), ipc::switchboard_pipe_name(*secret));
    std::copy(secret->key().begin(), secret->key().end(), key.begin());
  }

  testing::ChildOptions child_env() const {
    testing::ChildOptions options;
    options.env = {testing::no_session_bus_env(), {"XDG_RUNTIME_DIR", runtime.path().string()}};
    return options;
  }

  std::unique_ptr<testing::LineChild> start_adapter() const {
    return std::make_unique<testing::LineChild>(
        VELMOR_CLIENT_PATH, std::vector<std::string>{"run", "--route-id", kRoute}, child_env());
  }

  // The switchboard, once it listens.
  std::unique_ptr<testing::LineChild> start_switchboard(bool echo_only = false) const {
    std::vector<std::string> args{"ipc-serve"};
    if (echo_only) args.push_back("--echo");
    for (const std::string& a : {std::string("--home"), home.path().string(),
                                 std::string("--runtime-dir"), runtime.path().string()}) {
      args.push_back(a);
    }
    auto serve = std::make_unique<testing::LineChild>(VELMOR_HARNESS_PATH, args, child_env());
    auto endpoint = serve->read_line();
    EXPECT_TRUE(endpoint) << "the switchboard did not start";
    if (endpoint) {
      EXPECT_EQ(json::parse(*endpoint).at("socket"), socket_path.string());
    }
    return serve;
  }

  testing::TempHome home;
  testing::TempDir runtime;
  fs::path socket_path;
  testing::Key32 key{};
};

// The next line of the adapter's output, which must be one JSON-RPC message (or a batch).
json next_message(testing::LineChild& adapter) {
  auto line = adapter.read_line(std::chrono::seconds(30));
  if (!line) {
    if (adapter.ended()) {
      ADD_FAILURE() << "no line from the adapter, which has ended (status " << adapter.wait()
                    << ")";
    } else {
      ADD_FAILURE() << "no line from the adapter, which still runs";
    }
    return json();
  }
  const json parsed = json::parse(*line, nullptr, false);
  const bool one = parsed.is_object() && parsed.value("jsonrpc", "") == "2.0";
  const bool batch = parsed.is_array() && !parsed.empty() &&
                     std::all_of(parsed.begin(), parsed.end(), [](const json& m) {
                       return m.is_object() && m.value("jsonrpc", "") == "2.0";
                     });
  EXPECT_TRUE(one || batch) << "not a JSON-RPC line: " << line->substr(0, 200);
  return parsed;
}

std::string request(int id, std::string_view method, std::string_view harness = "") {
  json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", json::object()}};
  if (!harness.empty()) message["params"]["harness"] = harness;
  return message.dump();
}

// The public error code in an error reply to `id`, checked for its JSON-RPC code.
std::string error_code_for(const json& reply, int id) {
  if (!reply.is_object()) {
    ADD_FAILURE() << "not an answer: " << reply.dump().substr(0, 200);
    return "";
  }
  EXPECT_EQ(reply.value("id", json()), id) << reply.dump();
  if (!reply.contains("error")) {
    ADD_FAILURE() << "not an error: " << reply.dump().substr(0, 200);
    return "";
  }
  const json& error = reply.at("error");
  const std::string code = error.at("data").at("code");
  const std::vector<std::string> order = {
      "APP_CLOSED",          "SIGNED_OUT",      "SERVER_UNREACHABLE", "ACCOUNT_SUSPENDED",
      "PASSPHRASE_REQUIRED", "LOCAL_BUSY",      "PROTOCOL_MISMATCH",  "CONFIG_REQUIRED",
      "INVALID_REQUEST",     "REQUEST_TIMEOUT", "OUTCOME_UNKNOWN",    "INTERNAL"};
  const auto place = std::find(order.begin(), order.end(), code) - order.begin();
  EXPECT_EQ(error.at("code"), -32001 - place) << code;
  EXPECT_EQ(error.at("message"), error.at("data").at("message"));
  EXPECT_TRUE(error.at("data").at("correlation_id").is_string());
  return code;
}

// Ends the adapter through its input and checks that nothing else was written.
void end_adapter(testing::LineChild& adapter) {
  adapter.close_stdin();
  EXPECT_EQ(adapter.read_line(std::chrono::seconds(30)), std::nullopt);
  EXPECT_EQ(adapter.wait(), 0);
}

// Waits until the switchboard reports `n` requests being served.
void wait_for_inflight(testing::LineChild& serve, int n) {
  for (;;) {
    ASSERT_TRUE(serve.write_line("status"));
    auto line = serve.read_line();
    ASSERT_TRUE(line);
    if (json::parse(*line).at("inflight_requests") == n) return;
    std::this_thread::yield();
  }
}

TEST_F(AdapterProcessFaults, EachFaultIsAnsweredAndTheAdapterKeepsServing) {
  struct Case {
    std::string name;
    std::function<void(testing::LineChild& adapter)> run;
  };
  const std::vector<Case> cases = {
      {"the program not started yet, then started",
       [&](testing::LineChild& adapter) {
         ASSERT_TRUE(adapter.write_line(request(1, "initialize")));
         const json refused = next_message(adapter);
         EXPECT_EQ(error_code_for(refused, 1), "APP_CLOSED");
         EXPECT_EQ(refused.at("error").at("message"),
                   "Velmorix is not running. Start Velmorix and try again.");
         auto serve = start_switchboard();
         ASSERT_TRUE(adapter.write_line(request(2, "initialize")));
         EXPECT_EQ(next_message(adapter), json::parse(request(2, "initialize")));
       }},
      {"the program restarted with a retry-safe and a not-safe request in flight",
       [&](testing::LineChild& adapter) {
         auto first = start_switchboard();
         ASSERT_TRUE(adapter.write_line(request(10, "tools/list", "hang")));
         ASSERT_TRUE(adapter.write_line(request(11, "tools/call", "hang")));
         wait_for_inflight(*first, 1);
         first->kill_now();  // the connection breaks with both requests unanswered
         first.reset();
         auto second = start_switchboard(/*echo_only=*/true);
         // The tool call may have been carried out: it is never sent again.
         EXPECT_EQ(error_code_for(next_message(adapter), 11), "OUTCOME_UNKNOWN");
         // The listing is sent again on the new connection and answered there.
         EXPECT_EQ(next_message(adapter), json::parse(request(10, "tools/list", "hang")));
         ASSERT_TRUE(adapter.write_line(request(12, "tools/call")));
         EXPECT_EQ(next_message(adapter).at("id"), 12);
       }},
      {"a listener that does not know the secret",
       [&](testing::LineChild& adapter) {
         ImpostorListener impostor(socket_path);
         ASSERT_TRUE(adapter.write_line(request(20, "tools/call", "secret-arguments")));
         const json refused = next_message(adapter);
         EXPECT_EQ(error_code_for(refused, 20), "APP_CLOSED");
         EXPECT_NE(refused.at("error").at("message").get<std::string>().find("could not prove"),
                   std::string::npos);
         // Only the adapter's hello reached it: a frame of the three handshake fields.
         const auto got = impostor.received();
         ASSERT_GE(got.size(), 4u);
         const std::size_t first_len = got[0] | (got[1] << 8) | (got[2] << 16);
         EXPECT_EQ(got.size(), 4 + first_len);
         const std::string text(got.begin(), got.end());
         EXPECT_EQ(text.find("secret-arguments"), std::string::npos);
         EXPECT_EQ(text.find("tools/call"), std::string::npos);
       }},
      {"bad lines between good ones",
       [&](testing::LineChild& adapter) {
         auto serve = start_switchboard();
         ASSERT_TRUE(adapter.write_line("this is not json"));
         const json parse_error = next_message(adapter);
         EXPECT_EQ(parse_error.at("error").at("code"), -32700);
         EXPECT_TRUE(parse_error.at("id").is_null());
         ASSERT_TRUE(adapter.write_line(R"({"jsonrpc":"2.0","id":3,"method":"x")"));  // cut off
         EXPECT_EQ(next_message(adapter).at("error").at("code"), -32700);
         for (const char* invalid : {"[]", "42", "\"text\""}) {
           ASSERT_TRUE(adapter.write_line(invalid));
           const json reply = next_message(adapter);
           EXPECT_EQ(reply.at("error").at("code"), -32600) << invalid;
           EXPECT_TRUE(reply.at("id").is_null());
         }
         ASSERT_TRUE(adapter.write_line(""));
         ASSERT_TRUE(adapter.write_line("   "));
         ASSERT_TRUE(adapter.write_line(request(30, "ping")));
         // The empty lines got nothing: the next line is the ping's answer.
         EXPECT_EQ(next_message(adapter), json::parse(request(30, "ping")));
       }},
      {"oversized messages are never sent",
       [&](testing::LineChild& adapter) {
         auto serve = start_switchboard();
         const std::string big(ipc::kMaxPayloadLen, 'a');
         json oversized = {{"jsonrpc", "2.0"}, {"id", 40}, {"method", "tools/call"}};
         oversized["params"] = {{"text", big}};
         json notification = {{"jsonrpc", "2.0"}, {"method", "notifications/message"}};
         notification["params"] = {{"text", big}};
         ASSERT_TRUE(adapter.write_line(oversized.dump()));
         ASSERT_TRUE(adapter.write_line(notification.dump()));
         ASSERT_TRUE(adapter.write_line(request(41, "ping")));
         EXPECT_EQ(error_code_for(next_message(adapter), 40), "INVALID_REQUEST");
         // Nothing for the notification, and nothing of either came back from the switchboard.
         EXPECT_EQ(next_message(adapter), json::parse(request(41, "ping")));
       }},
      {"errors of the switchboard answer their request, batches stay one line",
       [&](testing::LineChild& adapter) {
         auto serve = start_switchboard();
         ASSERT_TRUE(adapter.write_line(request(50, "tools/call", "error:LOCAL_BUSY")));
         const json busy = next_message(adapter);
         EXPECT_EQ(error_code_for(busy, 50), "LOCAL_BUSY");
         EXPECT_EQ(busy.at("error").at("data").at("retryable"), true);
         json notice = {{"jsonrpc", "2.0"},
                        {"method", "notifications/x"},
                        {"params", {{"harness", "error:INTERNAL"}}}};
         ASSERT_TRUE(adapter.write_line(notice.dump()));
         const std::string batch = "[" + request(51, "ping") + "," + request(52, "ping") + "]";
         ASSERT_TRUE(adapter.write_line(batch));
         // The notification's error wrote nothing; the batch came back whole on one line.
         EXPECT_EQ(next_message(adapter), json::parse(batch));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto adapter = start_adapter();
    c.run(*adapter);
    end_adapter(*adapter);
    std::error_code ignored;
    fs::remove(socket_path, ignored);
  }
}

TEST_F(AdapterProcessFaults, ASocketOfAnotherUserGetsNothing) {
  if (!testing::can_start_as_another_user())
    GTEST_SKIP() << "a listener of another user needs root";
  // A listener that runs as nobody and reports how many bytes reached it. It binds in a folder
  // of its own (the runtime folder stays private, or the adapter would not look there) and its
  // socket is then moved to the switchboard's name: a moved socket still takes connections.
  testing::TempDir foreign_dir;
  fs::permissions(foreign_dir.path(), fs::perms::all);
  const fs::path foreign_socket = foreign_dir.path() / "listener";
  const std::string script =
      "import socket,sys\n"
      "s=socket.socket(socket.AF_UNIX)\ns.bind(sys.argv[1])\ns.listen(1)\n"
      "print('ready',flush=True)\nc,_=s.accept()\nn=0\n"
      "while True:\n  d=c.recv(65536)\n  if not d: break\n  n+=len(d)\n"
      "print(n,flush=True)\n";
  testing::LineChild foreign(
      "/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                           "-c", script, foreign_socket.string()});
  ASSERT_EQ(foreign.read_line(), "ready");
  fs::rename(foreign_socket, socket_path);
  auto adapter = start_adapter();
  ASSERT_TRUE(adapter->write_line(request(60, "initialize")));
  EXPECT_EQ(error_code_for(next_message(*adapter), 60), "APP_CLOSED");
  EXPECT_EQ(foreign.read_line(), "0");
  end_adapter(*adapter);
}

TEST_F(AdapterProcessFaults, EndsAtOnceOnEndOfInputAndOnTerminationSignals) {
  auto serve = start_switchboard();
  struct Case {
    const char* name;
    std::function<void(testing::LineChild&)> end;
  };
  const std::vector<Case> cases = {
      {"end of input", [](testing::LineChild& a) { a.close_stdin(); }},
      {"SIGTERM", [](testing::LineChild& a) { a.send_signal(SIGTERM); }},
      {"SIGINT", [](testing::LineChild& a) { a.send_signal(SIGINT); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto adapter = start_adapter();
    // A request that never finishes is in flight when the end comes.
    ASSERT_TRUE(adapter->write_line(request(70, "tools/call", "hang")));
    wait_for_inflight(*serve, 1);
    const auto start = std::chrono::steady_clock::now();
    c.end(*adapter);
    EXPECT_EQ(adapter->read_line(std::chrono::seconds(30)), std::nullopt);
    EXPECT_EQ(adapter->wait(), 0);
    // Far above the second it takes, far below the request's own limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    wait_for_inflight(*serve, 0);
  }
}

TEST(AdapterProcessArguments, BadArgumentsExitWithTheUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"run"},
      {"serve", "--route-id", kRoute},
      {"run", "--route-id"},
      {"run", "--route-id", "route_short"},
      {"run", "--route-id", "not_a_route_0123456789"},
      {"run", "--route-id", "route_0123456789abcdef/../x"},
      {"run", "--route-id", kRoute, "--route-id", kRoute},
      {"run", "--route-id", kRoute, "--verbose"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    SCOPED_TRACE(shown);
    auto run = testing::run_child(VELMOR_CLIENT_PATH, args);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.err, "usage: velmor-client run --route-id ROUTE\n");
    EXPECT_EQ(run.out, "");
  }
  // The option's other spelling is accepted (the adapter ends with its empty input).
  auto run = testing::run_child(
      VELMOR_CLIENT_PATH, {"run", std::string("--route-id=") + kRoute},
      testing::ChildOptions{{testing::no_session_bus_env()}, "", std::chrono::seconds(60)});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace velmor::client

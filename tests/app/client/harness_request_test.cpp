// `velmor-harness request` drives the request layer from another process with the stored
// session in a temporary HOME, as the end-to-end scripts use it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "velmor/app/client/service_http_client.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/testing/child_process.hpp"
#include "velmor/testing/scoped_env.hpp"
#include "velmor/testing/service_stand_in.hpp"
#include "velmor/testing/temp_home.hpp"
#include "velmor/testing/test_session.hpp"

namespace velmor::app {
namespace {

using testing::StandInReply;
using ::testing::StartsWith;

// Runs the harness program as a child process against a service in this process, and checks its
// exit code and the JSON lines it prints. The fixture prepares the environment and saves a session
// first, because the child finds both only through what it inherits. Each test then scripts
// replies, calls run_harness, and compares the printed lines with the requests the service
// recorded. In these tests an attempt prints one line, and a failed run ends with exit code 1.
struct HarnessRun {
  int exit_code = -1;
  std::vector<nlohmann::json> lines;
};

// `velmor-harness request` with `args`; the child inherits this process's environment (the
// fixture's variables included).
HarnessRun run_harness(std::vector<std::string> args) {
  // The subcommand has to come before its options. The list was taken by value, so the caller's
  // copy is untouched.
  args.insert(args.begin(), "request");
  const auto child = testing::run_child(VELMOR_HARNESS_PATH, args);
  HarnessRun run;
  run.exit_code = child.exit_code;
  std::istringstream stream(child.out);
  for (std::string line; std::getline(stream, line);) {
    // With exceptions turned off, a line that is not JSON becomes a discarded value instead of
    // throwing. It still counts as a line, and comparisons or is_object then fail on it.
    run.lines.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return run;
}

class HarnessRequestTest : public ::testing::Test {
 protected:
  // The variables must be set before the save, so that this process and the child look for the
  // storage key in the same place.
  void SetUp() override {
    // No session bus: both processes keep the storage key in the fallback file under HOME.
    const auto [bus_name, bus_value] = ::velmor::testing::no_session_bus_env();
    ::velmor::testing::set_env(bus_name.c_str(), bus_value.c_str());
    ASSERT_TRUE(save_stored_credentials(session.credentials(service.url())));
  }
  // Declared first, so the temporary HOME exists before the other members and is removed after
  // them.
  testing::TempHome home;
  testing::ServiceStandIn service;
  testing::TestSession session;
};

TEST_F(HarnessRequestTest, RenewsOnceAndPrintsOneLinePerAttempt) {
  service.script("GET", "/api/v1/me", StandInReply::json(401, {}));
  service.set_default("GET", "/api/v1/me", StandInReply::json(200, {{"email", "e"}}));
  service.set_default("POST", "/api/v1/auth/refresh",
                      StandInReply::json(200, session.token_reply()));
  auto run = run_harness({"--method", "GET", "--path", "/api/v1/me", "--repeat", "2"});
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.lines.size(), 2u);
  for (const auto& line : run.lines) {
    EXPECT_EQ(line, nlohmann::json({{"status", 200}, {"body", {{"email", "e"}}}}));
  }
  EXPECT_EQ(service.count("POST", "/api/v1/auth/refresh"), 1u);
  // The first attempt takes two GETs, the 401 and the retry after the renewal. The second takes
  // one, because it already uses the renewed token.
  EXPECT_EQ(service.count("GET", "/api/v1/me"), 3u);
}

TEST_F(HarnessRequestTest, BusyGateCarriesOverBetweenAttempts) {
  service.set_default(
      "POST", "/api/v1/heartbeat",
      StandInReply::json(429, {{"error", "slow down"}}).header("Retry-After", "30"));
  // The method is given in lower case and must still go out as POST.
  auto run = run_harness({"--method", "post", "--path", "/api/v1/heartbeat", "--body",
                          R"({"b":1,"a":2})", "--repeat", "2"});
  EXPECT_EQ(run.exit_code, 1);
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_THAT(run.lines[0]["error"].get<std::string>(), StartsWith("slow down [retry_after: "));
  EXPECT_THAT(run.lines[1]["error"].get<std::string>(),
              StartsWith("Velmor is busy and asked this app to wait; it will retry automatically "
                         "[retry_after: "));
  auto sent = service.requests_to("POST", "/api/v1/heartbeat");
  // The first 429 closed the path for about 30 seconds, so the second attempt was refused inside
  // the harness and never sent.
  ASSERT_EQ(sent.size(), 1u);
  // The body is parsed and written again, and nlohmann::json sorts object keys, so `b` before `a`
  // arrives as `a` before `b`.
  EXPECT_EQ(sent[0].body, R"({"a":2,"b":1})");
}

TEST_F(HarnessRequestTest, AFailureStatusWhoseBodyCannotBeReadKeepsItsStatus) {
  struct Case {
    const char* name;
    StandInReply reply;
    const char* error;
  };
  // The bodies are either cut off midway or one byte over the limit, so no error text can be taken
  // from them. A 502 still names its status, while a 404 gets the general text alone.
  const Case cases[] = {
      {"502, body cut off", StandInReply::text(502, std::string(4096, 'x')).cut_mid_body(),
       "Server error (502): request failed"},
      {"502, body above 10 MiB", StandInReply::text(502, std::string(kMaxReplyBodyBytes + 1, 'x')),
       "Server error (502): request failed"},
      {"404, body cut off", StandInReply::text(404, std::string(4096, 'x')).cut_mid_body(),
       "request failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.script("GET", "/api/v1/me", c.reply);
    auto run = run_harness({"--method", "GET", "--path", "/api/v1/me"});
    EXPECT_EQ(run.exit_code, 1);
    ASSERT_EQ(run.lines.size(), 1u);
    EXPECT_EQ(run.lines[0], nlohmann::json({{"error", c.error}}));
  }
  // A success without its body stays a failure of the transfer, naming the URL.
  service.script("GET", "/api/v1/me",
                 StandInReply::text(200, std::string(4096, 'x')).cut_mid_body());
  auto cut = run_harness({"--method", "GET", "--path", "/api/v1/me"});
  EXPECT_EQ(cut.exit_code, 1);
  ASSERT_EQ(cut.lines.size(), 1u);
  EXPECT_THAT(cut.lines[0]["error"].get<std::string>(), StartsWith(service.url()));
}

TEST_F(HarnessRequestTest, AReplyThatIsNotUtf8NeverLosesItsLine) {
  // The byte 0xff never occurs in UTF-8, and nlohmann::json by default throws when it writes such
  // a string. The harness must still print a valid line and not end without one.
  service.script("GET", "/api/v1/me", StandInReply::text(500, "bad \xff byte"));
  auto run = run_harness({"--method", "GET", "--path", "/api/v1/me"});
  EXPECT_EQ(run.exit_code, 1);
  ASSERT_EQ(run.lines.size(), 1u);
  ASSERT_TRUE(run.lines[0].is_object());
  EXPECT_THAT(run.lines[0]["error"].get<std::string>(), StartsWith("Server error (500): "));
}

}  // namespace
}  // namespace velmor::app

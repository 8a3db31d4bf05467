// velmor-harness forward and classify, run as the tests of other programs would run them.

#include <gtest/gtest.h>

#include <cstdlib>

#include "velmor/core/records/stored_session.hpp"
#include "velmor/testing/child_process.hpp"
#include "velmor/testing/scoped_env.hpp"
#include "velmor/testing/service_stand_in.hpp"
#include "velmor/testing/temp_home.hpp"
#include "velmor/testing/test_session.hpp"

namespace velmor {
namespace {

using testing::StandInReply;

constexpr const char* kForwardVault = "vlt_0b5c7a4e-9d1f-4a53-8c1e-2f6b8d9e0a11";
constexpr const char* kForwardPayload = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";

class HarnessForward : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [name, value] = testing::no_session_bus_env();
    ::velmor::testing::set_env(name.c_str(), value.c_str());
    ASSERT_TRUE(save_stored_credentials(identity.credentials(service.url())));
  }
  testing::ChildResult run(std::vector<std::string> args) {
    testing::ChildOptions options;
    options.stdin_text = kForwardPayload;
    return testing::run_harness(args, options);
  }

  testing::TempHome home;
  testing::ServiceStandIn service;
  testing::TestSession identity;
};

TEST_F(HarnessForward, PrintsTheBodyOrTheFailureAndSavesARenewedPair) {
  // The refresh reply is computed when the request arrives, so the token pair is made at that
  // moment and not during setup.
  service.set_default("POST", "/api/v1/auth/refresh",
                      StandInReply::computed([this](const testing::RecordedRequest&) {
                        return StandInReply::json(200, identity.token_reply());
                      }));
  // Scripted replies are used up in order, across child processes. The first run takes the 401 and
  // the 200, then each run in the loop below takes one of 202, 429 and 403.
  service.script("POST", "/mcp", StandInReply::json(401, {{"error", "expired"}}));
  // The byte E9 is é in ISO-8859-1 and is not valid UTF-8 here. It sits in an ordinary literal
  // because a raw string would not process the escape. The output must hold C3 A9, the UTF-8 form,
  // which shows that the charset was honoured.
  service.script("POST", "/mcp",
                 StandInReply::text(200,
                                    R"({"result":"caf)"
                                    "\xE9"
                                    R"("})",
                                    "application/json; charset=ISO-8859-1"));
  service.script("POST", "/mcp", StandInReply::text(202, "ignored"));
  service.script("POST", "/mcp",
                 StandInReply::json(429, {{"code", "RATE_LIMITED"}, {"request_id", "r1"}}));
  service.script("POST", "/mcp", StandInReply::json(403, {{"error", "no"}}));
  const std::string op = "1a2b3c4d-0000-4000-8000-0000000000ff";

  auto ok = run({"forward", "--vault", kForwardVault, "--app-id", "route_x", "--operation-id", op});
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, "{\"ok\":true,\"body\":\"{\\\"result\\\":\\\"caf\xC3\xA9\\\"}\"}\n");
  auto posts = service.requests_to("POST", "/mcp");
  // One command makes two posts: the one answered with 401 and the retry after the refresh.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].target, "/mcp?operation_id=" + op + "&vault_id=" + kForwardVault);
  EXPECT_EQ(posts[1].header("X-Velmor-MCP-App-ID"), "route_x");
  EXPECT_EQ(posts[1].body, kForwardPayload);
  // Reading the store from this process shows that the child saved the renewed pair. The check
  // covers both a failed load and an empty store.
  auto saved = load_stored_credentials();
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ(posts[1].header("authorization"),
            "Bearer " + std::string((*saved)->access_token.view()));

  // The order must match the remaining scripted replies. Refusals by the service still exit with
  // 0, because the outcome is reported in the JSON line.
  const std::pair<const char*, const char*> lines[] = {
      {"202", "{\"ok\":true,\"body\":null}\n"},
      {"429", "{\"ok\":false,\"kind\":\"Busy\",\"request_id\":\"r1\"}\n"},
      {"403", "{\"ok\":false,\"kind\":\"Internal\",\"request_id\":null}\n"},
  };
  for (const auto& [name, line] : lines) {
    SCOPED_TRACE(name);
    auto r = run({"forward", "--vault", kForwardVault});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, line);
  }
  // The random operation id of the last call is a version-4 UUID.
  const std::string target = service.requests_to("POST", "/mcp").back().target;
  // A UUID's version digit follows 8 digits, a hyphen, 4 digits and a hyphen, which puts it at
  // offset 14.
  EXPECT_EQ(target.substr(std::string("/mcp?operation_id=").size() + 14, 1), "4");
}

TEST_F(HarnessForward, ATimeOutIsAnAnswerAndAMissingSessionAFailure) {
  // The reply is held back, so the 150 ms limit expires first. The timeout is reported like any
  // other answer, with exit code 0.
  service.set_default("POST", "/mcp", StandInReply::text(200, "{}").held());
  auto late = run({"forward", "--vault", kForwardVault, "--http-timeout-ms", "150"});
  EXPECT_EQ(late.exit_code, 0) << late.err;
  EXPECT_EQ(late.out, "{\"ok\":false,\"kind\":\"TimedOut\",\"request_id\":null}\n");
  service.release_held();

  StoredCredentials old = identity.credentials(service.url());
  // Saving again with an empty key replaces the session from SetUp. The command then fails with
  // exit code 1 and writes only to stderr.
  old.install_private_key = SecretString();
  ASSERT_TRUE(save_stored_credentials(old));
  auto refused = run({"forward", "--vault", kForwardVault});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "this session predates installation proof; sign in again\n");
}

TEST(HarnessClassify, PrintsTheKindAndRequestId) {
  struct Case {
    const char* status;
    const char* body;
    const char* line;
  };
  // The two 503 rows differ only in the body: a known code decides the kind, while an empty body
  // leaves it to the status.
  const Case cases[] = {
      {"503", R"({"code":"CAPACITY_QUEUED","request_id":"r1"})",
       "{\"kind\":\"Busy\",\"request_id\":\"r1\"}\n"},
      {"503", "", "{\"kind\":\"Interrupted\",\"request_id\":null}\n"},
      {"401", R"({"code":"ACCOUNT_SUSPENDED"})",
       "{\"kind\":\"AccountSuspended\",\"request_id\":null}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    testing::ChildOptions options;
    options.stdin_text = c.body;
    auto r = testing::run_harness({"classify", "--status", c.status}, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.line);
  }
}

}  // namespace
}  // namespace velmor

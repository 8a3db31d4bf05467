// `velmor-harness status` runs one status refresh for the sign-in stored under HOME in another
// process and prints the record as the page receives it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "velmor/core/records/stored_session.hpp"
#include "velmor/testing/child_process.hpp"
#include "velmor/testing/scoped_env.hpp"
#include "velmor/testing/service_stand_in.hpp"
#include "velmor/testing/temp_home.hpp"
#include "velmor/testing/test_session.hpp"

namespace velmor::app {
namespace {

using nlohmann::json;
using testing::StandInReply;

// Members are built in this order before SetUp runs and destroyed in reverse, so the temporary
// home outlives the service and the session.
class HarnessStatusTest : public ::testing::Test {
 protected:
  // The test process saves the credentials and the harness process reads them, so both must look
  // for the storage keys in the same place.
  void SetUp() override {
    // No session bus: both processes keep the storage keys in fallback files under HOME.
    const auto [bus_name, bus_value] = ::velmor::testing::no_session_bus_env();
    ::velmor::testing::set_env(bus_name.c_str(), bus_value.c_str());
  }
  testing::TempHome home;
  testing::ServiceStandIn service;
  testing::TestSession session;
};

// Only /health has an answer prepared, and the request count of 1 proves that a signed-out refresh
// asks for nothing else.
TEST_F(HarnessStatusTest, SignedOutPrintsTheStatusOfTheDefaultGateway) {
  service.set_default("GET", "/health", StandInReply::text(200, "ok"));
  auto run = testing::run_harness({"status", "--default-gateway", service.url()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const json status = json::parse(run.out);
  EXPECT_EQ(status["gateway_url"], service.url());
  EXPECT_EQ(status["server_ok"], true);
  EXPECT_EQ(status["logged_in"], false);
  // A search with rfind from position 0 succeeds only on a prefix. The raw output is checked
  // because the parsed object no longer shows the order in which keys were printed.
  EXPECT_EQ(run.out.rfind(R"({"logged_in":false,"gateway_url":")", 0), 0u);
  EXPECT_EQ(service.requests().size(), 1u);
}

// The credentials must be saved before the harness starts. No gateway is passed, so the harness
// has to take the address from them.
TEST_F(HarnessStatusTest, SignedInPrintsVaultsAndRouteIds) {
  const std::string vault = "vlt_0b9c2a4e-5f6d-4c3b-9a8e-7d6c5b4a3f21";
  StoredCredentials creds = session.credentials(service.url());
  // This is the same id the vault list returns below, and it must come back as the only open
  // vault.
  creds.vault_id = SecretString(vault);
  ASSERT_TRUE(save_stored_credentials(creds).ok());
  service.set_default("GET", "/health", StandInReply::text(200, "ok"));
  service.set_default(
      "GET", "/api/v1/me",
      StandInReply::json(200, {{"email", "e@x"}, {"entitlement", {{"vault_limit", 1}}}}));
  service.set_default("GET", "/api/v1/vaults",
                      StandInReply::json(200, json::parse(R"([{"id":")" + vault +
                                                          R"(","user_vault_id":"primary",)"
                                                          R"("name":"Main","active":true,)"
                                                          R"("status":"ready"}])")));
  service.set_default("GET", "/api/v1/messages", StandInReply::json(200, json::array()));
  // A null release is a valid answer meaning that there is nothing to offer.
  service.set_default("GET", "/api/v1/releases/active", StandInReply::json(200, nullptr));

  auto run = testing::run_harness({"status"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const json status = json::parse(run.out);
  EXPECT_EQ(status["logged_in"], true);
  EXPECT_EQ(status["open_vault_ids"], json::array({vault}));
  // The ids are checked by count and length, not by value: nine entries, with a 70-character id
  // for claude.
  EXPECT_EQ(status["mcp_route_ids"].size(), 9u);
  EXPECT_EQ(status["mcp_route_ids"]["claude"].get<std::string>().size(), 70u);
}

// The address uses plain http with a host that is not loopback, so it is refused. Standard output
// must stay empty, so a caller never takes the error text for a status record.
TEST_F(HarnessStatusTest, RejectedGatewayIsTheErrorTextWithExitStatusOne) {
  auto run = testing::run_harness({"status", "--requested-gateway", "http://gw.example"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "Gateway URL must use HTTPS unless it is localhost/loopback for local testing.\n");
}

}  // namespace
}  // namespace velmor::app

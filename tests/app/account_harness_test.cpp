// The account commands in processes of their own, through `velmor-harness command`.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "velmor/testing/child_process.hpp"
#include "velmor/testing/sign_in_stand_in.hpp"
#include "velmor/testing/temp_home.hpp"

namespace velmor::app {
namespace {

using nlohmann::json;
using testing::StandInReply;

class AccountHarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No session bus: every process keeps its keys under HOME.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    testing::serve_account(service, account, "someone@example.test");
  }
  // The arguments travel as one JSON text that the child parses afresh. A json object cannot hold
  // the same key twice, so the test for repeated keys builds its command line by hand.
  testing::ChildResult command(std::string name, const json& args) {
    return testing::run_harness({"command", std::move(name), "--args", args.dump(),
                                 "--default-gateway", service.url(), "--runtime-dir",
                                 runtime_dir.path().string()});
  }

  testing::TempHome home;
  testing::TempDir runtime_dir;
  testing::ServiceStandIn service;
  testing::StandInAccount account;
};

TEST_F(AccountHarnessTest, SignInStatusAndSignOutEachInAProcessOfItsOwn) {
  service.set_default("POST", "/api/v1/auth/availability",
                      StandInReply::json(200, {{"email_available", true}}));
  auto free =
      command("client_registration_availability", {{"email", "a@b.test"}, {"username", "ada"}});
  ASSERT_EQ(free.exit_code, 0) << free.err;
  EXPECT_EQ(free.out, "{\"email_available\":true}\n");

  auto login = command("client_login", {{"email", "someone@example.test"},
                                        {"passphrase", account.password},
                                        {"gatewayUrl", ""},
                                        {"rememberPassphrase", false}});
  ASSERT_EQ(login.exit_code, 0) << login.err;
  const json status = json::parse(login.out);
  EXPECT_TRUE(status["logged_in"].get<bool>());
  EXPECT_EQ(status["gateway_url"], service.url());

  auto admission = command("client_check_admission", {{"passphrase", nullptr}});
  ASSERT_EQ(admission.exit_code, 0) << admission.err;

  // The reply must be set before the logout runs, since the expected output reports a confirmed
  // revocation.
  service.set_default("POST", "/api/v1/auth/logout", StandInReply::empty(204));
  auto logout = command("client_logout", {{"allDevices", true}});
  ASSERT_EQ(logout.exit_code, 0) << logout.err;
  EXPECT_EQ(logout.out, "{\"server_revoked\":true,\"warning\":\"\"}\n");

  // After the logout the status is still a normal answer with exit code 0, not an error about a
  // missing sign-in.
  auto deletion = command("client_deletion_status", json::object());
  ASSERT_EQ(deletion.exit_code, 0) << deletion.err;
  EXPECT_EQ(deletion.out, "{\"available\":false}\n");

  // The empty object leaves out allDevices, and the command fails with the argument's name instead
  // of choosing a scope itself.
  auto bad = command("client_logout", json::object());
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "invalid argument \"allDevices\" for command client_logout\n");
}

TEST_F(AccountHarnessTest, ARepeatedKeyInTheArgumentsTextIsRefused) {
  // The key adult_attested appears twice, first false and then true. A parser that keeps the last
  // value would read true and hide the contradiction, so the text has to reach the child unparsed.
  const std::string text =
      R"({"email":"someone@example.test","passphrase":"pw","pin":null,"gatewayUrl":"",)"
      R"("rememberPassphrase":false,"username":"ada","legalAcceptance":)"
      R"({"terms_version":"2026-10-08","terms_accepted":true,"adult_attested":false,)"
      R"("adult_attested":true}})";
  auto refused =
      testing::run_harness({"command", "client_register", "--args", text, "--default-gateway",
                            service.url(), "--runtime-dir", runtime_dir.path().string()});
  EXPECT_EQ(refused.exit_code, 1);
  // The message names the outer argument, not the repeated key inside it.
  EXPECT_EQ(refused.err, "invalid argument \"legalAcceptance\" for command client_register\n");
  // The refusal comes before any registration request is sent.
  EXPECT_EQ(service.count("POST", "/api/v1/auth/register"), 0u);
}

}  // namespace
}  // namespace velmor::app

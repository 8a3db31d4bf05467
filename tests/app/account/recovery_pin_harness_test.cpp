// The recovery PIN commands and the app vault assignment in processes of their own: one page
// command through `velmor-harness command`, and the assignment through `bridge-serve`.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "velmor/app/status/status_refresh.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/core/routing/request_routing.hpp"
#include "velmor/core/routing/route_id.hpp"
#include "velmor/testing/app_registration.hpp"
#include "velmor/testing/child_process.hpp"
#include "velmor/testing/scoped_env.hpp"
#include "velmor/testing/sign_in_stand_in.hpp"
#include "velmor/testing/temp_home.hpp"
#include "velmor/testing/test_session.hpp"

namespace velmor::app {
namespace {

using nlohmann::json;
using testing::StandInReply;

class RecoveryPinHarnessTest : public ::testing::Test {
 protected:
  // The bus setting comes first, before anything is saved, so that this process and its children
  // look for keys in the same place. The vault passphrase gives the set command something to prove
  // the PIN with and to put into a capsule.
  void SetUp() override {
    // No session bus: every process keeps its keys and the switchboard secret under HOME.
    const auto [bus_name, bus_value] = ::velmor::testing::no_session_bus_env();
    ::velmor::testing::set_env(bus_name.c_str(), bus_value.c_str());
    StoredCredentials creds = session.credentials(service.url());
    creds.vault_passphrase = SecretString("default vault passphrase");
    vault = std::string(creds.vault_id.view());
    ASSERT_TRUE(save_stored_credentials(creds).ok());
    testing::StandInAccount account;
    account.sub = session.sub;
    account.vault_id = vault;
    testing::serve_account(service, account, "someone@example.test");
  }
  std::vector<std::string> with_options(std::vector<std::string> args) const {
    args.insert(args.end(),
                {"--default-gateway", service.url(), "--runtime-dir", runtime_dir.path().string()});
    return args;
  }
  testing::ChildResult command(std::string name, const json& args) {
    return testing::run_harness(with_options({"command", std::move(name), "--args", args.dump()}));
  }

  // Declared first, so the temporary home is created before the other members and removed after
  // them.
  testing::TempHome home;
  testing::TempDir runtime_dir;
  testing::ServiceStandIn service;
  testing::TestSession session;
  std::string vault;
};

TEST_F(RecoveryPinHarnessTest, EachCommandAnswersThroughTheHarness) {
  service.set_default("POST", "/api/v1/auth/passcode", StandInReply::json(200, {}));
  service.set_default("POST", "/api/v1/vaults/capsule", StandInReply::json(200, {}));
  service.set_default("POST", "/api/v1/auth/passcode/verify",
                      StandInReply::json(200, {{"valid", true}}));
  service.set_default("POST", "/api/v1/auth/account-recovery", StandInReply::json(200, {}));
  service.set_default("POST", "/api/v1/vaults/unlock-by-pin",
                      StandInReply::json(200, {{"vault_id", vault}}));

  // The set command prints the refreshed status as JSON. The saved passphrase leads to the capsule
  // step, hence one capsule for the one vault in the listing.
  auto set = command("client_set_passcode", {{"passcode", "2468"}});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  EXPECT_TRUE(json::parse(set.out).at("logged_in").get<bool>());
  EXPECT_EQ(service.count("POST", "/api/v1/vaults/capsule"), 1u) << "the one listed vault";

  auto verify = command("client_verify_passcode", {{"passcode", "2468"}});
  ASSERT_EQ(verify.exit_code, 0) << verify.err;
  // Results are printed as JSON followed by a newline: a bare true here, null for a command
  // without a result, and a quoted string for the vault id further down.
  EXPECT_EQ(verify.out, "true\n");

  auto reset = command("client_reset_passphrase_with_passcode", {{"email", "someone@example.test"},
                                                                 {"passcode", "2468"},
                                                                 {"newPassphrase", "long enough"},
                                                                 {"gatewayUrl", ""}});
  ASSERT_EQ(reset.exit_code, 0) << reset.err;
  EXPECT_EQ(reset.out, "null\n");
  EXPECT_EQ(service.count("POST", "/api/v1/auth/account-recovery"), 1u);
  // "short" has five characters. The failure gives exit code 1 and puts the plain message on the
  // error stream, not JSON on the output.
  auto short_password =
      command("client_reset_passphrase_with_passcode", {{"email", "a@b.test"},
                                                        {"passcode", "2468"},
                                                        {"newPassphrase", "short"},
                                                        {"gatewayUrl", ""}});
  EXPECT_EQ(short_password.exit_code, 1);
  EXPECT_EQ(short_password.err, "New passphrase must be at least 8 characters.\n");

  auto unlock = command("client_unlock_vault_by_pin", {{"vaultId", vault}, {"passcode", "2468"}});
  ASSERT_EQ(unlock.exit_code, 0) << unlock.err;
  EXPECT_EQ(unlock.out, "\"" + vault + "\"\n");

  // vaultId is left out and route_x was not registered by this test. The missing argument is what
  // gets reported.
  auto bad = command("client_assign_app_vault", {{"appId", "route_x"}});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "invalid argument \"vaultId\" for command client_assign_app_vault\n");
}

TEST_F(RecoveryPinHarnessTest, BridgeServeAssignsARegisteredApplication) {
  // The application registered as its first `initialize` does, with the program's secret.
  const SwitchboardSecretSource secret = switchboard_secret_of(StatusEnvironment{});
  auto route = testing::register_known_app(vault, "claude", secret);
  ASSERT_TRUE(route.ok()) << route.error().message();

  testing::LineChild serve(VELMOR_HARNESS_PATH, with_options({"bridge-serve"}),
                           testing::ChildOptions{{testing::no_session_bus_env()}, "", {}});
  // The endpoint line and the started event come before any answer. Both have to be read off
  // first, or the next read_line() would return one of them in place of the answer to command 3.
  ASSERT_TRUE(serve.read_line());  // the endpoint
  EXPECT_EQ(serve.read_line(), R"({"event":"bridge:started","payload":null})");
  const json args = {{"appId", *route}, {"vaultId", vault}, {"passcode", nullptr}};
  // A command line holds an id, the command name and the JSON arguments. The id comes back as the
  // string "3", which ties the answer to its command. The passcode is sent as null here and left
  // out in command 4.
  ASSERT_TRUE(serve.write_line("command 3 client_assign_app_vault " + args.dump()));
  auto line = serve.read_line();
  ASSERT_TRUE(line);
  const json answer = json::parse(*line);
  EXPECT_EQ(answer.at("id"), "3");
  EXPECT_EQ(answer.at("ok"), true) << *line;
  EXPECT_EQ(service.count("GET", "/api/v1/vault/status"), 1u) << "admitted with the passphrase";

  ASSERT_TRUE(
      serve.write_line("command 4 client_assign_app_vault {\"appId\":\"route_unknown\","
                       "\"vaultId\":\"" +
                       vault + "\"}"));
  // A failed command is answered under its own id and does not end the process: it still takes
  // "stop" afterwards and exits with 0.
  EXPECT_EQ(serve.read_line(), R"({"id":"4","ok":false,"error":"MCP app is not registered yet"})");
  ASSERT_TRUE(serve.write_line("stop"));
  EXPECT_EQ(serve.wait(), 0);
}

}  // namespace
}  // namespace velmor::app

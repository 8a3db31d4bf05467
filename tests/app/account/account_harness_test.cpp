// The account commands in processes of their own, through `velmor-harness command`.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "velmor/testing/child_process.hpp"
#include "velmor/testing/scoped_env.hpp"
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
    const auto [bus_name, bus_value] = ::velmor::testing::no_session_bus_env();
    ::velmor::testing::set_env(bus_name.c_str(), bus_value.c_str());
    // The tests sign in with account.password, so the account has to be served before the first
    // client_login.
    testing::serve_account(service, account, "someone@example.test");
  }
  testing::ChildResult command(std::string name, const json& args) {
    // The arguments travel as one JSON text. A json object cannot hold a key twice, so the
    // repeated-key test below bypasses this helper and passes raw text.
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
  // This runs before the login, so the availability question has to work without a stored sign-in.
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
  // The gateway reported is the address passed with --default-gateway.
  EXPECT_EQ(status["gateway_url"], service.url());

  // With a null passphrase, this new process can pass only on what the login process left in
  // storage.
  auto admission = command("client_check_admission", {{"passphrase", nullptr}});
  ASSERT_EQ(admission.exit_code, 0) << admission.err;

  // A 204 has no body, so server_revoked below follows from the status alone.
  service.set_default("POST", "/api/v1/auth/logout", StandInReply::empty(204));
  auto logout = command("client_logout", {{"allDevices", true}});
  ASSERT_EQ(logout.exit_code, 0) << logout.err;
  EXPECT_EQ(logout.out, "{\"server_revoked\":true,\"warning\":\"\"}\n");

  // No deletion was requested in this home, so there is no saved receipt to ask about, and the
  // command still succeeds.
  auto deletion = command("client_deletion_status", json::object());
  ASSERT_EQ(deletion.exit_code, 0) << deletion.err;
  EXPECT_EQ(deletion.out, "{\"available\":false}\n");

  // A missing argument ends with exit code 1 and a message naming the argument and the command.
  auto bad = command("client_logout", json::object());
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "invalid argument \"allDevices\" for command client_logout\n");
}

TEST_F(AccountHarnessTest, PasswordChangeThenDeletionThroughCommandAndBridgeServe) {
  auto login = command("client_login", {{"email", "someone@example.test"},
                                        {"passphrase", account.password},
                                        {"gatewayUrl", ""},
                                        {"rememberPassphrase", true}});
  ASSERT_EQ(login.exit_code, 0) << login.err;

  service.set_default("POST", "/api/v1/account/password", StandInReply::json(200, {}));
  auto change = command("client_change_passphrase",
                        {{"oldPassphrase", account.password}, {"newPassphrase", "new password"}});
  ASSERT_EQ(change.exit_code, 0) << change.err;
  EXPECT_TRUE(json::parse(change.out)["logged_in"].get<bool>());
  auto remembered = testing::run_harness({"remembered", "load"});
  ASSERT_EQ(remembered.exit_code, 0) << remembered.err;
  // The login set rememberPassphrase, so the change must also replace the remembered passphrase;
  // otherwise the old one would be offered for the next sign-in.
  EXPECT_EQ(json::parse(remembered.out)["passphrase"], "new password");
  auto bad = command("client_change_passphrase", {{"oldPassphrase", "x"}});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "invalid argument \"newPassphrase\" for command client_change_passphrase\n");

  service.set_default("POST", "/api/v1/account/delete",
                      StandInReply::json(200, {{"receipt", {{"receipt_id", "rcpt_9"}}},
                                               {"status_token", "stk_9"}}));
  // The serve process gets the same runtime directory and gateway as the single commands, and
  // works on the sign-in they stored.
  testing::LineChild serve(VELMOR_HARNESS_PATH,
                           {"bridge-serve", "--runtime-dir", runtime_dir.path().string(),
                            "--default-gateway", service.url()},
                           testing::ChildOptions{{testing::no_session_bus_env()}, "", {}});
  // The endpoint line comes first and has to be consumed here, or the loop below would take it for
  // the command's reply.
  ASSERT_TRUE(serve.read_line());  // the endpoint
  ASSERT_TRUE(serve.write_line(R"(command 1 client_delete_account {"passphrase":"new password"})"));
  std::optional<std::string> line;
  // Events may arrive before the reply. rfind with position 0 matches only at the start of a line,
  // so the loop skips event lines and stops at the first other line or at the end of output.
  do {
    line = serve.read_line();
  } while (line && line->rfind(R"({"event")", 0) == 0);
  ASSERT_TRUE(line);
  // The service also sent status_token, but the reply passes on just the receipt; the token turns
  // up in the saved record checked below.
  EXPECT_EQ(*line, R"({"id":"1","ok":true,"result":{"receipt":{"receipt_id":"rcpt_9"}}})");
  // Closing the input lets the process end, and waiting for it means the records below are read
  // after it has exited.
  serve.close_stdin();
  EXPECT_EQ(serve.wait(), 0);

  auto receipt = testing::run_harness({"receipt", "load"});
  ASSERT_EQ(receipt.exit_code, 0) << receipt.err;
  const json saved = json::parse(receipt.out);
  EXPECT_EQ(saved["gateway_url"], service.url());
  EXPECT_EQ(saved["receipt_id"], "rcpt_9");
  EXPECT_EQ(saved["status_token"], "stk_9");
  // After the deletion the sign-in, the remembered passphrase and the vault state load as null,
  // while the receipt stays so that the status can still be asked.
  EXPECT_EQ(testing::run_harness({"credentials", "load"}).out, "null\n");
  EXPECT_EQ(testing::run_harness({"remembered", "load"}).out, "null\n");
  EXPECT_EQ(testing::run_harness(
                {"vault-state", "load", "--gateway", service.url(), "--sub", account.sub})
                .out,
            "null\n");
}

TEST_F(AccountHarnessTest, ARepeatedKeyInTheArgumentsTextIsRefused) {
  // adult_attested appears first as false and then as true. A parser that keeps the last value
  // would see a valid acceptance, so the repetition itself has to be the reason for refusal.
  const std::string text =
      R"({"email":"someone@example.test","passphrase":"pw","pin":null,"gatewayUrl":"",)"
      R"("rememberPassphrase":false,"username":"ada","legalAcceptance":)"
      R"({"terms_version":"2026-10-08","terms_accepted":true,"adult_attested":false,)"
      R"("adult_attested":true}})";
  auto refused =
      testing::run_harness({"command", "client_register", "--args", text, "--default-gateway",
                            service.url(), "--runtime-dir", runtime_dir.path().string()});
  EXPECT_EQ(refused.exit_code, 1);
  // The repeated key sits one level down, yet the message names the top-level argument that
  // contains it.
  EXPECT_EQ(refused.err, "invalid argument \"legalAcceptance\" for command client_register\n");
  EXPECT_EQ(service.count("POST", "/api/v1/auth/register"), 0u);
}

}  // namespace
}  // namespace velmor::app

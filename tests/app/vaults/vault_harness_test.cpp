// The vault commands in processes of their own: one command through `velmor-harness command`,
// and a creation through `bridge-serve` while its bridge runs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "velmor/core/records/stored_session.hpp"
#include "velmor/testing/child_process.hpp"
#include "velmor/testing/scoped_env.hpp"
#include "velmor/testing/service_stand_in.hpp"
#include "velmor/testing/temp_home.hpp"
#include "velmor/testing/test_session.hpp"
#include "velmor/testing/vault_list_stand_in.hpp"

namespace velmor::app {
namespace {

using nlohmann::json;
using testing::StandInReply;

// Must be the vault that the test session's credentials select, because the set-up puts this id on
// the service's list and in the account record without changing the credentials.
constexpr const char* kPrimary = "vlt_0b5c7a4e-9d1f-4a53-8c1e-2f6b8d9e0a11";
constexpr const char* kCreatedVault = "vlt_5d2e8f10-3a4b-4c5d-8e6f-7a8b9c0d1e2f";

// Compares whole JSON strings, so an id in another spelling does not count as listed. A value that
// is not an array gives false.
bool lists(const json& ids, std::string_view id) {
  return ids.is_array() && std::find(ids.begin(), ids.end(), json(id)) != ids.end();
}

class VaultHarnessTest : public ::testing::Test {
 protected:
  // The bus variable is set before the record is saved, so this process and its children keep
  // their keys in the same place; otherwise a child could fail to read what was saved here.
  void SetUp() override {
    // No session bus: every process keeps its keys and the switchboard secret under HOME.
    const auto [bus_name, bus_value] = ::velmor::testing::no_session_bus_env();
    ::velmor::testing::set_env(bus_name.c_str(), bus_value.c_str());
    StoredCredentials creds = session.credentials(service.url());
    creds.account_auth_secret =
        SecretString("va1_00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    ASSERT_TRUE(save_stored_credentials(creds).ok());
    vaults.add(kPrimary);
    vaults.set_next_id(kCreatedVault);
    service.set_default("GET", "/api/v1/me",
                        StandInReply::json(200, {{"id", session.sub},
                                                 {"vault_id", kPrimary},
                                                 {"entitlement", {{"vault_limit", 3}}}}));
    service.set_default("GET", "/health", StandInReply::text(200, "ok"));
    service.set_default("GET", "/api/v1/messages", StandInReply::json(200, json::array()));
    service.set_default("POST", "/api/v1/auth/passcode", StandInReply::json(200, json{}));
    service.set_default("POST", "/api/v1/vaults/capsule", StandInReply::json(200, json{}));
    service.set_default("POST", "/api/v1/vault/account-unlock", StandInReply::json(200, json{}));
    service.set_default("GET", "/api/v1/vault/status", StandInReply::json(200, {{"ok", true}}));
  }

  std::vector<std::string> with_dirs(std::vector<std::string> args) const {
    for (const std::string& extra : {std::string("--default-gateway"), service.url(),
                                     std::string("--runtime-dir"), runtime_dir.path().string()}) {
      args.push_back(extra);
    }
    return args;
  }

  // Declared first, so the temporary home exists before the other members are built and is removed
  // after them. `vaults` comes last because it needs `service`.
  testing::TempHome home;
  testing::TempDir runtime_dir;
  testing::ServiceStandIn service;
  testing::TestSession session;
  testing::StandInVaultList vaults{service};
};

TEST_F(VaultHarnessTest, UnlockRunsAsOneCommandAndAnswersTheStatus) {
  auto unlocked = testing::run_harness(with_dirs(
      {"command", "client_unlock_vault", "--args",
       json{{"vaultId", kPrimary}, {"passphrase", "pp-primary"}, {"remember", true}}.dump()}));
  ASSERT_EQ(unlocked.exit_code, 0) << unlocked.err;
  const json status = json::parse(unlocked.out);
  EXPECT_TRUE(lists(status.at("open_vault_ids"), kPrimary)) << unlocked.out;

  // A second process with a vault that is not on the list. The error is compared whole, newline
  // included, so stderr may hold nothing but the message, and the exit code is 1.
  auto refused = testing::run_harness(with_dirs(
      {"command", "client_unlock_vault", "--args",
       json{{"vaultId", kCreatedVault}, {"passphrase", "pp"}, {"remember", false}}.dump()}));
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "Unlock your primary vault first, then switch app routing.\n");

  // `displayName` is present, so the message names the first argument that is really missing.
  auto bad = testing::run_harness(
      with_dirs({"command", "client_create_vault", "--args", json{{"displayName", "x"}}.dump()}));
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "invalid argument \"userVaultId\" for command client_create_vault\n");
}

TEST_F(VaultHarnessTest, BridgeServeCreatesAVaultAndOpensIt) {
  testing::LineChild serve(VELMOR_HARNESS_PATH, with_dirs({"bridge-serve"}),
                           testing::ChildOptions{{testing::no_session_bus_env()}, "", {}});
  // The child writes the endpoint first and the start event second. Both lines have to be read
  // before a command is sent, or the reply read below would be one of them.
  ASSERT_TRUE(serve.read_line());  // the endpoint
  ASSERT_EQ(serve.read_line(), R"({"event":"bridge:started","payload":null})");
  const json args = {{"displayName", "Notes"},
                     {"userVaultId", "notes"},
                     {"passphrase", "notes passphrase"},
                     {"passcode", "123456"}};
  // The protocol takes one command to a line. dump() without an indent writes no line breaks, so
  // the arguments stay on that line.
  ASSERT_TRUE(serve.write_line("command 3 client_create_vault " + args.dump()));
  auto line = serve.read_line();
  ASSERT_TRUE(line);
  const json answer = json::parse(*line);
  ASSERT_EQ(answer.at("ok"), true) << *line;
  EXPECT_TRUE(lists(answer.at("result").at("open_vault_ids"), kCreatedVault)) << *line;
  // The vault was created by the child, but the list is in this process, so this shows that the
  // request really went over the wire.
  EXPECT_TRUE(vaults.find(kCreatedVault));

  ASSERT_TRUE(serve.write_line("stop"));
  EXPECT_EQ(serve.wait(), 0);
}

}  // namespace
}  // namespace velmor::app

// The vault management commands in processes of their own: one command each through
// `velmor-harness command`, and all of them on a running bridge through `bridge-serve`.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "velmor/core/records/stored_session.hpp"
#include "velmor/core/records/vault_passphrase_map.hpp"
#include "velmor/testing/child_process.hpp"
#include "velmor/testing/scoped_env.hpp"
#include "velmor/testing/sign_in_stand_in.hpp"
#include "velmor/testing/temp_home.hpp"
#include "velmor/testing/test_session.hpp"
#include "velmor/testing/vault_list_stand_in.hpp"

namespace velmor::app {
namespace {

using nlohmann::json;
using testing::StandInReply;

constexpr const char* kSelected = "vlt_0b5c7a4e-9d1f-4a53-8c1e-2f6b8d9e0a11";
// Both tests aim their successful commands at this vault, so the selected one stays listed and can
// be checked as what remains.
constexpr const char* kOther = "vlt_5a1e2d3c-4b5a-4968-8776-655443322110";

// Parent and child processes meet in two places. SetUp saves a session under the temporary HOME
// for each child to load, and the service runs in the test process, so a test can look into
// `vaults` and the request counts after a child has changed something there.
class VaultManagementHarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No session bus: every process keeps its keys and the switchboard secret under HOME.
    const auto [bus_name, bus_value] = ::velmor::testing::no_session_bus_env();
    ::velmor::testing::set_env(bus_name.c_str(), bus_value.c_str());
    // The default passphrase and the per-vault map are separate fields. Only kOther gets a map
    // entry here.
    StoredCredentials creds = session.credentials(service.url());
    creds.vault_passphrase = SecretString("default vault passphrase");
    passphrase_map_assign(creds.vault_passphrases, kOther, "other passphrase");
    // A fatal failure here ends SetUp, and the test body is then skipped, so no child starts
    // without a saved session.
    ASSERT_TRUE(save_stored_credentials(creds).ok());
    account.sub = session.sub;
    account.sid = session.sid;
    account.vault_id = kSelected;
    testing::serve_account(service, account, "someone@example.test");
    // Built after serve_account, which installs a one-vault list of its own that this two-vault
    // list has to follow.
    vaults.emplace(service);
    vaults->add(kSelected, "Primary", "primary");
    vaults->add(kOther, "Work", "work");
    service.set_default("POST", "/api/v1/auth/passcode", StandInReply::empty(204));
    service.set_default("POST", "/api/v1/vaults/capsule", StandInReply::empty(204));
    // The route holds the full vault id, so this reply covers a passphrase change for kOther
    // alone.
    service.set_default("POST", std::string("/api/v1/vaults/") + kOther + "/passphrase",
                        StandInReply::json(200, json::object()));
  }
  // Runs one command to its end in a new process. Nothing carries over between calls except what
  // is on disk under HOME or held by the service.
  testing::ChildResult command(std::string name, const json& args) {
    return testing::run_harness({"command", std::move(name), "--args", args.dump(),
                                 "--default-gateway", service.url(), "--runtime-dir",
                                 runtime_dir.path().string()});
  }

  testing::TempHome home;
  testing::TempDir runtime_dir;
  testing::ServiceStandIn service;
  testing::TestSession session;
  testing::StandInAccount account;
  // Optional because it can be built only once SetUp has served the account. Declared after
  // `service`, so it is destroyed first.
  std::optional<testing::StandInVaultList> vaults;
};

// The steps share one vault list, so their order matters: the delete comes last because it removes
// the vault that the rename and reset need.
TEST_F(VaultManagementHarnessTest, EachCommandRunsInAProcessOfItsOwn) {
  auto renamed = command("client_rename_vault", {{"vaultId", kOther}, {"displayName", "Notes"}});
  ASSERT_EQ(renamed.exit_code, 0) << renamed.err;
  EXPECT_TRUE(json::parse(renamed.out)["logged_in"].get<bool>());
  EXPECT_EQ(vaults->find(kOther).value()["name"], "Notes");

  // The reset takes neither the old passphrase nor a passcode, and the one given, "other", differs
  // from the saved "other passphrase".
  auto reset = command("client_reset_vault", {{"vaultId", kOther}, {"passphrase", "other"}});
  ASSERT_EQ(reset.exit_code, 0) << reset.err;
  EXPECT_EQ(vaults->resets(kOther), 1u);

  // Placed in a route, this id would climb out of it: /api/v1/vaults/vlt_x/../../auth resolves to
  // /api/v1/auth. The command has to fail with exit code 1, and `rfind(..., 0) == 0` checks that
  // the error starts with the given text.
  auto bad = command("client_delete_vault", {{"vaultId", "vlt_x/../../auth"}, {"passcode", "1"}});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err.rfind("invalid id: ", 0), 0u) << bad.err;

  auto deleted = command("client_delete_vault", {{"vaultId", kOther}, {"passcode", "1234"}});
  ASSERT_EQ(deleted.exit_code, 0) << deleted.err;
  EXPECT_FALSE(vaults->find(kOther).has_value());
  EXPECT_EQ(json::parse(deleted.out)["open_vault_ids"], json::array({kSelected}));
}

TEST_F(VaultManagementHarnessTest, BridgeServeRunsTheCommandsThatReactivateTheBridge) {
  testing::LineChild serve(VELMOR_HARNESS_PATH,
                           {"bridge-serve", "--runtime-dir", runtime_dir.path().string(),
                            "--default-gateway", service.url()},
                           testing::ChildOptions{{testing::no_session_bus_env()}, "", {}});
  // The two startup lines must be read in this order before any command, or they would be taken
  // for command replies.
  ASSERT_TRUE(serve.read_line());  // the endpoint
  ASSERT_EQ(serve.read_line(), R"({"event":"bridge:started","payload":null})");

  const json repair = {
      {"vaultId", kOther}, {"passphrase", "other passphrase"}, {"passcode", "1234"}};
  // A request is one line: "command", a number, the command name and optional JSON arguments. The
  // test reads each reply before it writes the next request.
  ASSERT_TRUE(serve.write_line("command 1 client_repair_vault_for_routing " + repair.dump()));
  const json repaired = json::parse(serve.read_line().value_or("{}"));
  ASSERT_EQ(repaired["ok"], true) << repaired.dump();
  EXPECT_TRUE(repaired["result"]["open_vault_ids"].is_array());

  // The old passphrase equals the one SetUp saved for this vault and the repair just used.
  const json change = {{"vaultId", kOther},
                       {"oldPassphrase", "other passphrase"},
                       {"newPassphrase", "a new other passphrase"},
                       {"passcode", "1234"}};
  ASSERT_TRUE(serve.write_line("command 2 client_change_vault_passphrase " + change.dump()));
  const json changed = json::parse(serve.read_line().value_or("{}"));
  ASSERT_EQ(changed["ok"], true) << changed.dump();
  // The count spans the whole test, so it also shows that the repair sent nothing to this route.
  EXPECT_EQ(service.count("POST", std::string("/api/v1/vaults/") + kOther + "/passphrase"), 1u);

  ASSERT_TRUE(serve.write_line("command 3 client_bridge_status"));
  // If no line arrives, "{}" is parsed instead, the lookups give null and the comparison fails
  // without a parse exception.
  EXPECT_EQ(json::parse(serve.read_line().value_or("{}"))["result"]["phase"], "ready");
  ASSERT_TRUE(serve.write_line("stop"));
  EXPECT_EQ(serve.wait(), 0);
}

}  // namespace
}  // namespace velmor::app

// Sending an application to another vault, through the command's wrapper with the real bridge:
// which vaults may be chosen, how the vault is made usable on this device (account key, saved or
// bridge-cached passphrase, recovery PIN), the open set of the first ten vaults and the binding.
#include "velmor/app/account/app_vault_assignment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "fixtures/bridge_fixture.hpp"
#include "velmor/app/commands/command_table.hpp"
#include "velmor/core/records/vault_passphrase_map.hpp"
#include "velmor/core/routing/request_routing.hpp"
#include "velmor/core/routing/route_id.hpp"
#include "velmor/core/routing/routing_files.hpp"
#include "velmor/testing/app_registration.hpp"

namespace velmor::app {
namespace {

using nlohmann::json;
using testing::StandInReply;

constexpr std::string_view kVaultStatusPath = "/api/v1/vault/status";
constexpr std::string_view kAccountUnlockPath = "/api/v1/vault/account-unlock";
constexpr std::string_view kUnlockByPinPath = "/api/v1/vaults/unlock-by-pin";

// The account's vaults: its own first, then ten more.
std::vector<std::string> account_vaults(std::string_view account_vault) {
  // The account's own vault is index 0, so the list has eleven entries: index 9 is the last that
  // may be chosen and index 10 is the first that may not.
  std::vector<std::string> ids{std::string(account_vault)};
  for (int i = 1; i <= 10; ++i) {
    char id[64];
    // Padding to eight digits gives ids of equal length, for example
    // vlt_00000010-2222-4222-8222-222222222222 for i = 10. That is 40 characters, well within the
    // buffer.
    std::snprintf(id, sizeof id, "vlt_%08d-2222-4222-8222-222222222222", i);
    ids.emplace_back(id);
  }
  return ids;
}

class AppVaultAssignmentTest : public BridgeTest {
 protected:
  void SetUp() override {
    // The base runs first because the lines below use its service, session and credentials.
    BridgeTest::SetUp();
    environment.default_gateway_url = service.url();
    environment.switchboard_secret = []() -> Result<SecretBytes> { return SecretBytes(32); };
    account_vault = std::string(credentials.vault_id.view());
    vaults = account_vaults(account_vault);
    json list = json::array();
    // The order of this list matters: the command counts the first ten vaults in the order the
    // service returns them.
    for (const auto& id : vaults) {
      list.push_back({{"id", id},
                      {"user_vault_id", id},
                      {"name", "V"},
                      {"active", true},
                      {"status", "ready"}});
    }
    service.set_default("GET", "/health", StandInReply::text(200, "ok"));
    service.set_default("GET", "/api/v1/me",
                        StandInReply::json(200, {{"id", session.sub},
                                                 {"email", "someone@example.test"},
                                                 {"vault_id", account_vault},
                                                 {"primary_vault_initialized", true}}));
    service.set_default("GET", "/api/v1/vaults", StandInReply::json(200, list));
    service.set_default("GET", "/api/v1/messages", StandInReply::json(200, json::array()));
    service.set_default("GET", std::string(kVaultStatusPath),
                        StandInReply::json(200, {{"ok", true}}));
    // Both ways of unlocking succeed by default, so a test tells which one was taken by counting
    // the requests to each path.
    service.set_default("POST", std::string(kAccountUnlockPath), StandInReply::json(200, {}));
    service.set_default("POST", std::string(kUnlockByPinPath), StandInReply::json(200, {}));
  }

  // The binding of the known application `name`, made as its first `initialize` makes it.
  std::string register_app(const std::string& name) {
    auto route =
        testing::register_known_app(account_vault, name, switchboard_secret_of(environment));
    // EXPECT is needed here because the ASSERT macros return without a value and do not compile in
    // a function that returns one.
    EXPECT_TRUE(route.ok()) << route.error().message();
    return route.ok() ? *route : "";
  }

  RoutingState routing_state() {
    // The load takes the held lock as an argument, and the lock stays alive until this function
    // returns.
    auto held = lock_routing_state();
    auto state = load_routing_state(*held, account_vault, switchboard_secret_of(environment));
    EXPECT_TRUE(state.ok());
    return state.ok() ? *state : RoutingState{};
  }

  std::string assigned_vault(const std::string& app_id) {
    const RoutingState state = routing_state();
    for (const auto& b : state.app_bindings) {
      if (b.app_id == app_id) return b.assigned_vault_id;
    }
    return "<no binding>";
  }

  std::vector<std::string> first_ten_sorted() const {
    // The ten are taken in list order first and sorted afterwards, to match the sorted
    // active_vault_ids. Sorting first could select a different ten, depending on where the
    // account's own id falls.
    std::vector<std::string> ten(vaults.begin(), vaults.begin() + 10);
    std::sort(ten.begin(), ten.end());
    return ten;
  }

  // The stored sign-in without a vault passphrase of its own and with `change` applied.
  void store(const std::function<void(StoredCredentials&)>& change) {
    StoredCredentials s = credentials.clone();
    // The passphrase is cleared before `change` runs, so a test that needs one can set it again
    // inside `change`.
    s.vault_passphrase = SecretString();
    change(s);
    ASSERT_TRUE(save_stored_credentials(s));
  }

  CommandAnswer assign(const std::string& app_id, const std::string& vault_id,
                       json passcode = nullptr) {
    return call("client_assign_app_vault",
                {{"appId", app_id}, {"vaultId", vault_id}, {"passcode", std::move(passcode)}});
  }

  // The passphrase sealed into the last status request for `vault_id`, "" when none.
  std::string sealed_status_passphrase(const std::string& vault_id) {
    auto sent = service.requests_to("GET", kVaultStatusPath);
    if (sent.empty()) return "<no status request>";
    const auto& last = sent.back();
    // The target header is checked separately from the envelope, so a request sent for another
    // vault fails even when it carries no passphrase.
    EXPECT_EQ(last.header("X-Velmor-Target-Vault-ID"), vault_id);
    if (!last.header("X-Velmor-Vault-Passphrase")) return "";
    auto opened = testing::open_envelope_header(
        last, "X-Velmor-Vault-Passphrase",
        testing::EnvelopeExpectation{.account = session.sub,
                                     .vault = vault_id,
                                     .installation = credentials.install_id.view(),
                                     .label = "GET /api/v1/vault/status"});
    return opened ? *opened : "<" + opened.error() + ">";
  }

  std::string account_vault;
  std::vector<std::string> vaults;
};

TEST_F(AppVaultAssignmentTest, TheEleventhVaultIsRefusedAndNothingChanges) {
  // With an account key stored, the target could be unlocked, so the refusal below can come only
  // from the vault's place in the list.
  store([&](StoredCredentials& s) { s.account_auth_secret = SecretString("va1_account"); });
  const std::string app = register_app("claude");
  const RoutingState before = routing_state();
  auto answer = assign(app, vaults.at(10));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), kVaultNotOnAccountText);
  // Neither an unlock nor an admission request went out: the choice is checked before the service
  // is asked to open the vault.
  EXPECT_EQ(service.count("POST", kAccountUnlockPath) + service.count("GET", kVaultStatusPath), 0u);
  EXPECT_EQ(routing_state(), before);

  // An id that is not in the list at all gets the same text as the eleventh vault.
  auto not_listed = assign(app, "vlt_99999999-2222-4222-8222-222222222222");
  ASSERT_FALSE(not_listed.ok());
  EXPECT_EQ(not_listed.error(), kVaultNotOnAccountText);
}

TEST_F(AppVaultAssignmentTest, AnAccountKeyAdmitsWithoutThePinAndOpensTheFirstTenVaults) {
  store([&](StoredCredentials& s) { s.account_auth_secret = SecretString("va1_account"); });
  const std::string app = register_app("claude");
  // Index 9 is the tenth vault, the last one inside the limit.
  const std::string target = vaults.at(9);
  auto answer = assign(app, target, "1234");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(json::parse(answer->text()).at("logged_in").get<bool>());
  EXPECT_EQ(service.count("POST", kUnlockByPinPath), 0u) << "the PIN is not used";
  auto unlocks = service.requests_to("POST", kAccountUnlockPath);
  ASSERT_EQ(unlocks.size(), 1u);
  EXPECT_EQ(unlocks[0].header("X-Velmor-Target-Vault-ID"), target);
  // `store` cleared the saved passphrase, so the unlock relies on the account key and carries no
  // passphrase header.
  EXPECT_FALSE(unlocks[0].header("X-Velmor-Vault-Passphrase")) << "no passphrase is saved";
  EXPECT_EQ(assigned_vault(app), target);
  EXPECT_EQ(routing_state().active_vault_ids, first_ten_sorted());
}

TEST_F(AppVaultAssignmentTest, APassphraseOnlyTheLiveBridgeKnowsIsUsed) {
  const std::string target = vaults.at(3);
  // The bridge is activated from a record that knew the target's passphrase, which the stored
  // record has since lost.
  store([&](StoredCredentials& s) {
    s.vault_passphrase = SecretString("default vault passphrase");
    passphrase_map_insert(s.vault_passphrases, target, "cached in the bridge");
  });
  // The activation has to sit between the two stores: the bridge takes the target's passphrase
  // from the first record, and the second one no longer has it.
  ASSERT_TRUE(run(activate_bridge_session(bridge())).ok());
  // This store starts from a fresh copy of the fixture's record, so the map entry for the target
  // is gone, while the default vault passphrase remains.
  store(
      [](StoredCredentials& s) { s.vault_passphrase = SecretString("default vault passphrase"); });
  const std::string app = register_app("cursor");

  auto answer = assign(app, target);
  ASSERT_TRUE(answer.ok()) << answer.error();
  // The stored default passphrase is not used for the target; the bridge's own entry for that
  // vault is.
  EXPECT_EQ(sealed_status_passphrase(target), "cached in the bridge");
  EXPECT_EQ(assigned_vault(app), target);
  EXPECT_TRUE(stored().vault_passphrases.empty()) << "the completed record is not saved";
}

TEST_F(AppVaultAssignmentTest, WithoutKeyOrPassphraseOnlyANonBlankPinHelps) {
  store([](StoredCredentials&) {});
  const std::string app = register_app("claude");
  const std::string target = vaults.at(2);
  // A null passcode and one made of spaces count alike as no PIN, and neither leads to an unlock
  // request.
  for (const json& passcode : {json(nullptr), json("   ")}) {
    SCOPED_TRACE(passcode.dump());
    auto answer = assign(app, target, passcode);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), kVaultNeedsRepairText);
  }
  EXPECT_EQ(service.count("POST", kUnlockByPinPath), 0u);

  // The spaces decide just whether the PIN is blank. A PIN that is not blank goes out as typed, so
  // " 0042 " reaches the service with its spaces and leading zeros.
  auto answer = assign(app, target, " 0042 ");
  ASSERT_TRUE(answer.ok()) << answer.error();
  auto sent = service.requests_to("POST", kUnlockByPinPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"passcode":" 0042 ","vault_id":")" + target + "\"}");
  EXPECT_EQ(service.count("GET", kVaultStatusPath), 0u) << "no admission after the PIN unlock";
  EXPECT_EQ(assigned_vault(app), target);

  // A PIN the service refuses fails the command with the service's own text, and the application
  // stays bound to the vault from the successful call above.
  service.script("POST", kUnlockByPinPath, StandInReply::json(403, {{"error", "wrong PIN"}}));
  auto refused = assign(app, vaults.at(4), "1111");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("wrong PIN"), std::string::npos) << refused.error();
  EXPECT_EQ(assigned_vault(app), target);
}

TEST_F(AppVaultAssignmentTest, AQueuedAdmissionGivesThePositionText) {
  // The passphrase is stored for this vault in the map, so the command goes through the status
  // request, where a queue can hold it up.
  store([&](StoredCredentials& s) { passphrase_map_insert(s.vault_passphrases, vaults[1], "p"); });
  const std::string app = register_app("claude");
  service.script("GET", kVaultStatusPath,
                 StandInReply::json(503, {{"queued", true}, {"position", 3}, {"active", 10}}));
  auto answer = assign(app, vaults[1]);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Server is at capacity — position 3 in queue.");
  // Being queued stops the command before the binding, so the application keeps the account's own
  // vault that registration gave it.
  EXPECT_EQ(assigned_vault(app), account_vault);
}

TEST_F(AppVaultAssignmentTest, AnUnregisteredAppFailsAfterTheOpenSetWasReplaced) {
  store([&](StoredCredentials& s) { s.account_auth_secret = SecretString("va1_account"); });
  // The vault itself is fine and the account key opens it; the unknown application id is noticed
  // only at the binding, the last step.
  auto answer = assign("route_not_registered", vaults[5]);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "MCP app is not registered yet");
  // The failure does not undo the open set: the first ten vaults stay active although no
  // application was bound.
  EXPECT_EQ(routing_state().active_vault_ids, first_ten_sorted());
}

TEST_F(AppVaultAssignmentTest, SignedOutOrAFailingAccountCheckEndsFirst) {
  service.script("GET", "/api/v1/me", StandInReply::json(500, {{"error", "down for a moment"}}));
  // route_x is not registered either, but the account check comes first, so its error is the one
  // reported and the vault list is not requested.
  auto failed = assign("route_x", vaults[1]);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("down for a moment"), std::string::npos) << failed.error();
  EXPECT_EQ(service.count("GET", "/api/v1/vaults"), 0u);

  ASSERT_TRUE(mark_signed_out());
  // Without a sign-in the command ends with its own text, before the unknown application can
  // matter.
  auto signed_out = assign("route_x", vaults[1]);
  ASSERT_FALSE(signed_out.ok());
  EXPECT_EQ(signed_out.error(), kAssignSignedOutText);
}

}  // namespace
}  // namespace velmor::app

// Repairing a vault for routing and changing a vault's password, with the real bridge in the
// test process: the requests the service receives, what the stored session keeps, and the
// passphrase the reactivated bridge holds.
#include <gtest/gtest.h>

#include "vault_management_fixture.hpp"
#include "velmor/app/session/account_epoch.hpp"
#include "velmor/core/records/stored_session.hpp"

namespace velmor::app {
namespace {

using nlohmann::json;
using testing::StandInReply;

// A vault the service lists but for which the bridge starts without a passphrase, so finding one
// there later shows that a repair reached it.
constexpr std::string_view kThirdVault = "vlt_9f8e7d6c-5b4a-4392-8180-7f6e5d4c3b2a";
// Opening a capsule takes this label along with the vault, and it has to match the label the
// client sealed the passphrase under.
constexpr std::string_view kCapsuleLabel = "POST /api/v1/vaults/capsule";

// Adds a third vault, the PIN and capsule routes and an active bridge session to the base fixture.
// The helpers let a test compare the three places an outcome shows: the requests sent, the stored
// record and the bridge.
class VaultBridgeCommandTest : public VaultCommandTest {
 protected:
  // The base runs first because the vault list and service it prepares are extended here.
  // Activation comes last, so every test starts with a live bridge session that a command can
  // replace or leave alone.
  void SetUp() override {
    VaultCommandTest::SetUp();
    vaults->add(kThirdVault, "Notes", "notes");
    service.set_default("POST", "/api/v1/auth/passcode", StandInReply::empty(204));
    service.set_default("POST", "/api/v1/vaults/capsule", StandInReply::empty(204));
    ASSERT_TRUE(run(activate_bridge_session(bridge())).ok());
  }

  // The passphrase the bridge's session holds for `vault_id`, as the bridge lends it to a
  // record of the same account that has none.
  std::string bridge_passphrase(std::string_view vault_id) {
    // A new record is built for each call, so a passphrase lent earlier cannot hide one the bridge
    // no longer holds. A vault missing from the map reads as "", which the tests take to mean that
    // the bridge was not given it.
    StoredCredentials probe = session.credentials(service.url());
    run(refresh_bridge_vault_access(bridge(), probe));
    auto it = probe.vault_passphrases.find(vault_id);
    return it == probe.vault_passphrases.end() ? "" : std::string(it->second.view());
  }

  // The reply is replaced as a whole, so the identity and vault members are repeated beside
  // has_passcode.
  void account_has_pin(bool has) {
    service.set_default("GET", "/api/v1/me",
                        StandInReply::json(200, {{"id", session.sub},
                                                 {"email", "someone@example.test"},
                                                 {"vault_id", kSelectedVault},
                                                 {"primary_vault_initialized", true},
                                                 {"has_passcode", has}}));
  }
  // The status is 200 either way; only the body tells a right PIN from a wrong one.
  void pin_is_valid(bool valid) {
    service.set_default("POST", "/api/v1/auth/passcode/verify",
                        StandInReply::json(200, {{"valid", valid}}));
  }

  // The recovery capsule as the service would open it: its PIN and vault, and the passphrase.
  std::pair<json, std::string> capsule(std::string_view vault_id) {
    // The newest upload is taken, so a test that runs several commands reads the capsule of the
    // last one. These are EXPECT checks because a fatal assertion needs a function returning void;
    // the early return stands in for it and keeps back() off an empty list.
    const auto uploads = service.requests_to("POST", "/api/v1/vaults/capsule");
    EXPECT_FALSE(uploads.empty());
    if (uploads.empty()) return {};
    auto opened = testing::open_envelope_header(uploads.back(), "X-Velmor-Vault-Passphrase",
                                                envelope_for(vault_id, kCapsuleLabel));
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error());
    return {uploads.back().json_body(), opened.ok() ? *opened : ""};
  }

  // The defaults make a repair that succeeds, so a test that passes another PIN changes nothing
  // else.
  json repair_args(std::string_view pin = "1234") {
    return {{"vaultId", kThirdVault}, {"passphrase", "third passphrase"}, {"passcode", pin}};
  }
};

// ---- repair ----

TEST_F(VaultBridgeCommandTest,
       RepairAdmitsSetsTheMissingPinUploadsTheCapsuleAndSavesThePassphrase) {
  auto answer = call("client_repair_vault_for_routing", repair_args());
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(json::parse(answer->text())["logged_in"].get<bool>());

  // The requests are collected in the order they arrived, stopping at the status refresh, whose
  // own traffic is not part of the sequence checked here.
  std::vector<std::string> order;
  for (const auto& r : service.requests()) {
    if (r.path == "/health" || r.path == "/api/v1/messages") break;  // the status refresh
    order.push_back(r.method + " " + r.path);
  }
  // The order carries the guarantees: the account is read before the vault is unlocked, and the
  // PIN is set and the capsule uploaded only after the status request has admitted the passphrase.
  // A wrong vault password therefore cannot leave a new PIN or capsule behind.
  EXPECT_EQ(order, (std::vector<std::string>{
                       "GET /api/v1/me", "GET /api/v1/vaults", "POST /api/v1/vault/account-unlock",
                       "GET /api/v1/vault/status", "POST /api/v1/auth/passcode",
                       "POST /api/v1/vaults/capsule"}));
  // Compared as text, not as parsed JSON, so the member order and the absence of spaces are fixed
  // as well.
  EXPECT_EQ(service.requests_to("POST", "/api/v1/auth/passcode").at(0).body,
            R"({"operation":"initialize","passcode":"1234"})");
  auto [body, passphrase] = capsule(kThirdVault);
  EXPECT_EQ(body, json({{"passcode", "1234"}, {"vault_id", kThirdVault}}));
  EXPECT_EQ(passphrase, "third passphrase");

  // The stored record and the bridge are checked separately because they are filled separately: a
  // repair can serve the vault through the bridge without storing anything.
  EXPECT_EQ(saved_passphrase(kThirdVault), "third passphrase");
  EXPECT_EQ(phase(), BridgePhaseKind::ready);
  EXPECT_EQ(bridge_passphrase(kThirdVault), "third passphrase");
}

// The account read is the first request of a repair, so its failure has to end the command while
// the service has not yet been asked to unlock anything.
TEST_F(VaultBridgeCommandTest, AnAccountThatCannotBeReadLeavesTheVaultLockedOnTheService) {
  service.script("GET", "/api/v1/me", StandInReply::json(500, {{"error", "account store down"}}));
  auto answer = call("client_repair_vault_for_routing", repair_args());
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Server error (500): account store down");
  std::vector<std::string> sent;
  for (const auto& r : service.requests()) sent.push_back(r.method + " " + r.path);
  // Comparing the whole list, rather than single counts, rules out any other request, the account
  // unlock included.
  EXPECT_EQ(sent, std::vector<std::string>{"GET /api/v1/me"});
  EXPECT_EQ(bridge_passphrase(kThirdVault), "");
}

// One test covers a refused and an accepted PIN on the same service, so the final counts add up
// both runs: verify is called 2 times, the capsule is uploaded once, by the second run, and the
// PIN is never set.
TEST_F(VaultBridgeCommandTest, RepairVerifiesAnExistingPinInsteadOfSettingIt) {
  account_has_pin(true);
  pin_is_valid(false);
  auto rejected = call("client_repair_vault_for_routing", repair_args());
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error(), "That recovery PIN did not work.");
  EXPECT_EQ(service.count("POST", "/api/v1/vaults/capsule"), 0u);

  pin_is_valid(true);
  auto repaired = call("client_repair_vault_for_routing", repair_args());
  ASSERT_TRUE(repaired.ok()) << repaired.error();
  EXPECT_EQ(service.count("POST", "/api/v1/auth/passcode/verify"), 2u);
  EXPECT_EQ(service.count("POST", "/api/v1/auth/passcode"), 0u);
  EXPECT_EQ(service.count("POST", "/api/v1/vaults/capsule"), 1u);
}

TEST_F(VaultBridgeCommandTest, RepairRefusesBadInputAndTheEleventhVaultBeforeAdmission) {
  struct Case {
    json args;
    // Matched as a prefix of the error, so the entry for a malformed id can leave out what follows
    // "invalid id: ".
    std::string text;
  };
  // Blank means blank after Unicode spaces too: U+2003 alone is no password. The PIN is not
  // trimmed, since " 1234" is refused although its digits are fine. The last id has the right
  // prefix but holds path segments, which must not end up in a request path.
  const Case cases[] = {
      {{{"vaultId", " \t"}, {"passphrase", "p"}, {"passcode", "1234"}},
       "Choose a vault to repair."},
      {{{"vaultId", kThirdVault}, {"passphrase", "\u2003"}, {"passcode", "1234"}},
       "Enter this vault's password."},
      {repair_args(""), "Enter a recovery PIN of 4-10 digits."},
      {repair_args("123"), "Enter a recovery PIN of 4-10 digits."},
      {repair_args("12345678901"), "Enter a recovery PIN of 4-10 digits."},
      {repair_args("\u0661\u0662\u0663\u0664"), "Enter a recovery PIN of 4-10 digits."},
      {repair_args(" 1234"), "Enter a recovery PIN of 4-10 digits."},
      {{{"vaultId", "vlt_../../me"}, {"passphrase", "p"}, {"passcode", "1234"}}, "invalid id: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto answer = call("client_repair_vault_for_routing", c.args);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().rfind(c.text, 0), 0u) << answer.error();
  }
  // Nothing was sent for any of the rows, so these checks come before even the account read.
  EXPECT_TRUE(service.requests().empty());

  // Adding 10 keeps the suffix at two digits, from 10 to 16, so the last group of each id has its
  // twelve digits: "0000000001" followed by "10" for the first.
  for (int i = 0; i < 7; ++i) {
    vaults->add("vlt_00000000-0000-4000-8000-0000000001" + std::to_string(10 + i));
  }
  const std::string eleventh = "vlt_00000000-0000-4000-8000-000000000199";
  // The service does list this vault, so the refusal below comes from its place in the list and
  // not from an unknown id.
  vaults->add(eleventh);
  auto answer = call("client_repair_vault_for_routing",
                     {{"vaultId", eleventh}, {"passphrase", "p"}, {"passcode", "1234"}});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "That vault is not available on this account.");
  // Reading the account and the vault list may come before this refusal, but neither admission
  // request may.
  EXPECT_EQ(service.count("POST", "/api/v1/vault/account-unlock"), 0u);
  EXPECT_EQ(service.count("GET", "/api/v1/vault/status"), 0u);
}

TEST_F(VaultBridgeCommandTest, ADeviceThatKeepsNoPassphrasesStoresNoneButTheBridgeServesTheVault) {
  // The selected vault's passphrase and the map are both emptied, so the stored record holds none.
  // Dropping the account auth secret as well moves the admission to its other form, in which the
  // status request carries the passphrase.
  StoredCredentials forgetful = stored();
  forgetful.vault_passphrase = SecretString();
  wipe_passphrase_map(forgetful.vault_passphrases);
  forgetful.account_auth_secret = SecretString();
  ASSERT_TRUE(save_stored_credentials(forgetful).ok());

  // The hyphen-free spelling of the listed vault is the same vault.
  auto answer =
      call("client_repair_vault_for_routing", {{"vaultId", "vlt_9f8e7d6c5b4a439281807f6e5d4c3b2a"},
                                               {"passphrase", "third passphrase"},
                                               {"passcode", "1234"}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  // The repair succeeded, yet the map is as empty as before: a repair adds no passphrase to a
  // record that keeps none.
  EXPECT_TRUE(stored().vault_passphrases.empty());
  EXPECT_EQ(bridge_passphrase("vlt_9f8e7d6c5b4a439281807f6e5d4c3b2a"), "third passphrase");
  // Without an account auth secret the admission proves the passphrase itself.
  auto status = service.requests_to("GET", "/api/v1/vault/status").at(0);
  // Opened under the hyphen-free id, the spelling that the call was given.
  auto opened = testing::open_envelope_header(
      status, "X-Velmor-Vault-Passphrase",
      envelope_for("vlt_9f8e7d6c5b4a439281807f6e5d4c3b2a", "GET /api/v1/vault/status"));
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(*opened, "third passphrase");
}

TEST_F(VaultBridgeCommandTest, ASignOutDuringTheRepairEndsItWithoutReactivation) {
  // On a device that keeps no passphrases the epoch check finds the change.
  StoredCredentials forgetful = stored();
  // Unlike the test above, this leaves the map and the account auth secret in place.
  forgetful.vault_passphrase = SecretString();
  ASSERT_TRUE(save_stored_credentials(forgetful).ok());
  // The hook runs once the service has the capsule request and before the client sees the reply,
  // so the change falls after the last request that precedes reactivation. Only the epoch moves
  // here; the stored record still looks signed in, so a check of the record alone would miss it.
  service.script("POST", "/api/v1/vaults/capsule",
                 StandInReply::empty(204).before_reply(
                     [](const testing::RecordedRequest&) { advance_account_epoch(); }));
  auto changed = call("client_repair_vault_for_routing", repair_args());
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error(),
            "Your sign-in changed while the vault was being connected. Retry from your current "
            "account.");
  EXPECT_EQ(bridge_passphrase(kThirdVault), "");

  // Where it saves the passphrase, the session-change guard finds the sign-out first.
  ASSERT_TRUE(save_stored_credentials(credentials).ok());
  // This time the stored record is marked signed out too, at the same moment, and the command has
  // a passphrase to save. The error is therefore the one about being signed out, not the one about
  // a changed sign-in.
  service.script("POST", "/api/v1/vaults/capsule",
                 StandInReply::empty(204).before_reply([](const testing::RecordedRequest&) {
                   advance_account_epoch();
                   EXPECT_TRUE(mark_signed_out().ok());
                 }));
  auto signed_out = call("client_repair_vault_for_routing", repair_args());
  ASSERT_FALSE(signed_out.ok());
  EXPECT_EQ(signed_out.error(),
            "You were signed out while this operation completed. Sign in again.");
  // Empty after both runs: in neither case did the late reply put the passphrase into the bridge.
  EXPECT_EQ(bridge_passphrase(kThirdVault), "");
}

// ---- password change ----

class VaultPasswordChangeTest : public VaultBridgeCommandTest {
 protected:
  // The vault id is part of the path, which is why a malformed id has to be refused before a
  // request is built.
  static std::string change_route() {
    return "/api/v1/vaults/" + std::string(kOtherVault) + "/passphrase";
  }
  // The default arguments name the right old password and a well-formed PIN, so a test varies just
  // the new password or the PIN.
  static json change_args(std::string_view new_password = "new other password",
                          std::string_view pin = "1234") {
    return {{"vaultId", kOtherVault},
            {"oldPassphrase", "other passphrase"},
            {"newPassphrase", new_password},
            {"passcode", pin}};
  }
  void SetUp() override {
    VaultBridgeCommandTest::SetUp();
    service.set_default("POST", change_route(), StandInReply::json(200, {{"ok", true}}));
  }
  // Comparing this number before and after a command shows a reactivation even when the new
  // session would hold the same passphrases as the old one.
  std::size_t bridge_generation() { return bridge()->session_generation.load(); }

  // The vault's status as the service answers it: a status request after an account unlock
  // (no passphrase envelope) is served, one with an envelope only when it holds `password`.
  void vault_opens_with(std::string password) {
    // The password is captured by value because the reply is computed when a request arrives, long
    // after this function has returned.
    service.set_default("GET", "/api/v1/vault/status",
                        StandInReply::computed([this, password](const testing::RecordedRequest& r) {
                          if (!r.header("X-Velmor-Vault-Passphrase"))
                            return StandInReply::json(200, {{"ok", true}});
                          auto opened = testing::open_envelope_header(
                              r, "X-Velmor-Vault-Passphrase",
                              envelope_for(kOtherVault, "GET /api/v1/vault/status"));
                          // An envelope that does not open at all gets the same 403 as one holding
                          // another password, so sealing under a wrong vault or label cannot pass
                          // for a proof.
                          if (opened.ok() && *opened == password)
                            return StandInReply::json(200, {{"ok", true}});
                          return StandInReply::json(403, {{"error", "wrong vault password"}});
                        }));
  }
  // The passphrase sealed in the `index`-th status request, or "" when it carries none.
  std::string sealed_status_passphrase(std::size_t index) {
    // The index counts from zero, so the number of status requests seen before a command is also
    // the index of the first one it sends. An index past the end gives "" too, which fails a
    // comparison with an expected password instead of reading out of range.
    const auto statuses = service.requests_to("GET", "/api/v1/vault/status");
    if (index >= statuses.size()) return "";
    auto opened =
        testing::open_envelope_header(statuses[index], "X-Velmor-Vault-Passphrase",
                                      envelope_for(kOtherVault, "GET /api/v1/vault/status"));
    return opened.ok() ? *opened : "";
  }
};

TEST_F(VaultPasswordChangeTest, TheChangeProvesBothPasswordsThenSetsThePinAndTheCapsule) {
  auto answer = call("client_change_vault_passphrase", change_args());
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_EQ(service.count("POST", change_route()), 1u);
  const auto change = service.requests_to("POST", change_route())[0];
  EXPECT_TRUE(testing::proof_verifies(change, session.installation.public_key, session.sid));
  const json body = change.json_body();
  // Exactly two members: the PIN and the vault id do not travel in this body.
  ASSERT_EQ(body.size(), 2u) << body.dump();
  // The labels differ only in ":new" and ":old", and each envelope is opened under its own, so the
  // client cannot mix up the two passwords unnoticed. They leave out the vault id that the real
  // path contains; it is given to the envelope separately.
  for (const auto& [member, label, secret] :
       {std::tuple{"new_password_envelope", "POST /api/v1/vaults/passphrase:new",
                   "new other password"},
        std::tuple{"old_password_envelope", "POST /api/v1/vaults/passphrase:old",
                   "other passphrase"}}) {
    SCOPED_TRACE(member);
    EXPECT_EQ(open_body_envelope(body[member], envelope_for(kOtherVault, label)), secret);
  }
  // The body starts with a brace at 0 and a quote at 1, so position 2 means that this member's
  // name comes first.
  EXPECT_EQ(change.body.find("new_password_envelope"), 2u) << "members in ascending order";

  // The account has no PIN by default, so there is nothing to verify and the PIN is set with the
  // "initialize" operation.
  EXPECT_EQ(service.count("POST", "/api/v1/auth/passcode/verify"), 0u);
  EXPECT_EQ(service.requests_to("POST", "/api/v1/auth/passcode").at(0).json_body()["operation"],
            "initialize");
  // The capsule must hold the new password, since one sealed with the old password would no longer
  // open the vault.
  EXPECT_EQ(capsule(kOtherVault).second, "new other password");
  EXPECT_EQ(saved_passphrase(kOtherVault), "new other password");
  EXPECT_EQ(stored().vault_passphrase.view(), "default vault passphrase")
      << "not the selected vault";
  EXPECT_EQ(bridge_passphrase(kOtherVault), "new other password");
  EXPECT_EQ(service.count("POST", "/api/v1/vault/account-unlock"), 0u) << "nothing to confirm";
}

// An existing PIN is verified before the change request goes out. That order is what lets the
// refusal say that the password was not changed: the change route has 0 requests after the wrong
// PIN.
TEST_F(VaultPasswordChangeTest, AVerifiedPinIsNotSetAgainAndAWrongOneStopsTheChange) {
  account_has_pin(true);
  pin_is_valid(false);
  auto wrong = call("client_change_vault_passphrase", change_args());
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "That recovery PIN did not work. The vault password was not changed.");
  EXPECT_EQ(service.count("POST", change_route()), 0u);

  pin_is_valid(true);
  auto changed = call("client_change_vault_passphrase", change_args());
  ASSERT_TRUE(changed.ok()) << changed.error();
  EXPECT_EQ(service.count("POST", "/api/v1/auth/passcode"), 0u);
  EXPECT_EQ(service.count("POST", "/api/v1/vaults/capsule"), 1u);
}

TEST_F(VaultPasswordChangeTest, ArgumentsAreCheckedBeforeAnythingIsLoadedOrSent) {
  // The first row has a bad PIN as well, so its text shows that the password is checked first.
  // Seven accented letters take 14 bytes and are still too short, so the length is counted in
  // characters. The third password is long enough, which lets the PIN check speak.
  const std::pair<json, std::string> cases[] = {
      {change_args("seven77", "no pin"), "Choose a vault password of at least 8 characters."},
      // Eight scalar values in more bytes.
      {change_args("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "1234"),
       "Choose a vault password of at least 8 characters."},
      {change_args("long enough", "12a4"),
       "Enter your recovery PIN (4-10 digits) to reconnect this vault after changing its "
       "password."},
  };
  for (const auto& [args, text] : cases) {
    auto answer = call("client_change_vault_passphrase", args);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), text);
  }
  json bad_id = change_args();
  // Put into the route as it stands, this id would end the path at its own "/passphrase" and turn
  // the rest into a query string.
  bad_id["vaultId"] = "vlt_5a1e2d3c-4b5a-4968-8776-655443322110/passphrase?";
  auto answer = call("client_change_vault_passphrase", bad_id);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().rfind("invalid id: ", 0), 0u) << answer.error();
  // Covers the table above as well as the bad id, since none of these calls may send anything.
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(VaultPasswordChangeTest, ALostReplyCountsAsMadeWhenTheNewPasswordOpensTheVault) {
  vault_opens_with("new other password");
  // Both replies come after the request went out, so the service may have made the change.
  const std::pair<const char*, StandInReply> lost[] = {
      {"a reply cut mid-body", StandInReply::json(200, {{"ok", true}}).cut_mid_body()},
      {"a reply that is not HTTP", StandInReply::raw("OK\r\n")},
  };
  for (const auto& [name, reply] : lost) {
    SCOPED_TRACE(name);
    // Both rounds share one service, so the count so far is needed to pick out this round's
    // confirming request.
    const std::size_t statuses_before = service.count("GET", "/api/v1/vault/status");
    service.script("POST", change_route(), reply);
    auto answer = call("client_change_vault_passphrase", change_args());
    ASSERT_TRUE(answer.ok()) << answer.error();
    // The new password proves itself: the account unlock would admit any.
    EXPECT_EQ(service.count("POST", "/api/v1/vault/account-unlock"), 0u);
    // One status request, sealed with the new password, settles whether a change without a usable
    // reply took effect. After that the command goes on as after a normal reply: it saves the
    // password, reactivates the bridge and uploads the capsule.
    ASSERT_EQ(service.count("GET", "/api/v1/vault/status"), statuses_before + 1);
    EXPECT_EQ(sealed_status_passphrase(statuses_before), "new other password");
    EXPECT_EQ(saved_passphrase(kOtherVault), "new other password");
    EXPECT_EQ(bridge_passphrase(kOtherVault), "new other password");
    EXPECT_EQ(capsule(kOtherVault).second, "new other password");
  }
}

TEST_F(VaultPasswordChangeTest, AnUnconfirmedOrRefusedChangeSavesNothing) {
  struct Case {
    const char* name;
    // Called inside the loop, just before the command, so one row's scripted replies are not
    // consumed by another.
    std::function<void()> arrange;
    // The expected start of the error; empty marks the row where the service gave a definite
    // refusal, which is checked differently.
    std::string text;
    // How many status requests the command may add to find out whether the change was made.
    std::size_t confirmations;
  };
  const std::string unconfirmed =
      "Could not confirm the password change. Try unlocking this vault with the new password "
      "before repeating the change. ";
  const Case cases[] = {
      {"a 500 that changed nothing: the vault still opens with the old password",
       [&] {
         // This default stays for the rows that follow. The second row scripts its own reply to
         // its single status request, and the third sends none.
         vault_opens_with("other passphrase");
         service.script("POST", change_route(), StandInReply::json(500, {{"error", "broken"}}));
       },
       unconfirmed + "Server error (500): broken", 1},
      {"a 503 whose new password is queued, not admitted",
       [&] {
         service.script("POST", change_route(), StandInReply::json(503, {{"error", "down"}}));
         // A queued reply says nothing about the password, so it must not count as proof that the
         // change was made.
         service.script("GET", "/api/v1/vault/status",
                        StandInReply::json(503, {{"queued", true}, {"position", 3}}));
       },
       unconfirmed + "Server error (503): down", 1},
      {"a refusal is not confirmed",
       [&] {
         // A 403 is a clear answer that nothing was changed, unlike a 500 or 503, so there is
         // nothing to ask the vault about.
         service.script("POST", change_route(),
                        StandInReply::json(403, {{"error", "old password is wrong"}}));
       },
       "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t statuses_before = service.count("GET", "/api/v1/vault/status");
    c.arrange();
    // These counts are taken as differences for the same reason as the status count: the rows run
    // against one service.
    const std::size_t capsules_before = service.count("POST", "/api/v1/vaults/capsule");
    const std::size_t pins_before = service.count("POST", "/api/v1/auth/passcode");
    auto answer = call("client_change_vault_passphrase", change_args());
    ASSERT_FALSE(answer.ok());
    if (c.text.empty()) {
      // Searching backwards from position 0 can match only at the very start, so npos means that
      // the error does not begin with the unconfirmed text.
      EXPECT_EQ(answer.error().rfind("Could not confirm", 0), std::string::npos) << answer.error();
      EXPECT_NE(answer.error().find("old password is wrong"), std::string::npos) << answer.error();
    } else {
      EXPECT_EQ(answer.error().rfind(c.text, 0), 0u) << answer.error();
    }
    EXPECT_EQ(service.count("GET", "/api/v1/vault/status") - statuses_before, c.confirmations);
    if (c.confirmations != 0) {
      EXPECT_EQ(sealed_status_passphrase(statuses_before), "new other password");
    }
    EXPECT_EQ(service.count("POST", "/api/v1/vault/account-unlock"), 0u);
    EXPECT_EQ(service.count("POST", "/api/v1/vaults/capsule"), capsules_before);
    EXPECT_EQ(service.count("POST", "/api/v1/auth/passcode"), pins_before);
    // The old password stays in both places, so a vault whose change could not be confirmed goes
    // on working as before.
    EXPECT_EQ(saved_passphrase(kOtherVault), "other passphrase");
    EXPECT_EQ(bridge_passphrase(kOtherVault), "other passphrase");
  }
}

TEST_F(VaultPasswordChangeTest, TheBusyGateIsAKnownFailure) {
  // A vault of its own: the gate stays closed for the rest of the process.
  const std::string route = "/api/v1/vaults/" + std::string(kThirdVault) + "/passphrase";
  service.script("POST", route,
                 StandInReply::json(429, {{"error", "slow down"}}).header("Retry-After", "60"));
  json args = change_args();
  args["vaultId"] = kThirdVault;
  auto limited = call("client_change_vault_passphrase", args);
  ASSERT_FALSE(limited.ok());
  // The second call is stopped on the client by the wait that the 429 asked for. That is why the
  // route has received 1 request, not 2, and why nothing needs confirming: a request that was
  // never sent cannot have changed the password.
  auto gated = call("client_change_vault_passphrase", args);
  ASSERT_FALSE(gated.ok());
  // The comparison ends at "[retry_after: " because the seconds left depend on how much time has
  // passed since the first call.
  EXPECT_EQ(
      gated.error().rfind("Velmor is busy and asked this app to wait; it will retry automatically "
                          "[retry_after: ",
                          0),
      0u)
      << gated.error();
  EXPECT_EQ(service.count("POST", route), 1u);
  EXPECT_EQ(service.count("POST", "/api/v1/vault/account-unlock"), 0u);
  EXPECT_EQ(service.count("POST", "/api/v1/vaults/capsule"), 0u);
  EXPECT_EQ(bridge_passphrase(kThirdVault), "");
}

TEST_F(VaultPasswordChangeTest, FollowUpWarningsComeAfterTheBridgeHasTheNewPassword) {
  // The capsule upload fails: the recovery warning, and no status.
  service.script("POST", "/api/v1/vaults/capsule",
                 StandInReply::json(500, {{"error", "capsule store down"}}));
  // The service has changed the password by the time the upload fails, so the command reports an
  // error and yet keeps its results: both the stored record and the bridge have the new password.
  auto recovery = call("client_change_vault_passphrase", change_args());
  ASSERT_FALSE(recovery.ok());
  EXPECT_EQ(recovery.error(),
            "The vault password changed and connected apps remain available. Confirm your "
            "recovery PIN for this vault before using PIN unlock. Server error (500): capsule "
            "store down");
  EXPECT_EQ(bridge_passphrase(kOtherVault), "new other password");
  EXPECT_EQ(saved_passphrase(kOtherVault), "new other password");

  // Another sign-in of the same installation replaced the session meanwhile: the new password
  // is not saved, but the bridge has it.
  service.script(
      "POST", change_route(),
      StandInReply::json(200, {{"ok", true}}).before_reply([this](const testing::RecordedRequest&) {
        // The copy keeps the account and installation and changes only the session id, so the
        // token saved while the reply is pending belongs to the same account but to another
        // sign-in. That is enough to block saving, but not reactivation.
        StoredCredentials renewed = stored();
        testing::TestSession other = session;
        other.sid = "sid_a_newer_sign_in";
        renewed.access_token = SecretString(other.new_access_token());
        EXPECT_TRUE(save_stored_credentials(renewed).ok());
      }));
  auto unsaved = call("client_change_vault_passphrase", change_args("third new password"));
  ASSERT_FALSE(unsaved.ok());
  EXPECT_EQ(unsaved.error(),
            "The vault password changed and remains available while Velmorix is open, but could "
            "not be remembered on this device. Keep your new password for the next launch. Your "
            "sign-in changed while this operation completed. Retry from your current account.");
  // Still the password from the first half of this test, while the bridge has already moved on to
  // the third one.
  EXPECT_EQ(saved_passphrase(kOtherVault), "new other password");
  EXPECT_EQ(bridge_passphrase(kOtherVault), "third new password");
}

TEST_F(VaultPasswordChangeTest, AnotherAccountSignedInMeanwhileGetsNoReactivation) {
  const auto generation = bridge_generation();
  service.script(
      "POST", change_route(),
      StandInReply::json(200, {{"ok", true}}).before_reply([this](const testing::RecordedRequest&) {
        // A newly made session is another account, unlike the copied one in the test above.
        // Reactivating would give this account's bridge a password that belongs to the previous
        // one.
        StoredCredentials other = testing::TestSession().credentials(service.url());
        EXPECT_TRUE(save_stored_credentials(other).ok());
      }));
  auto answer = call("client_change_vault_passphrase", change_args());
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(),
            "The vault password changed, but this device signed into a different account. Sign "
            "in to the original account to unlock it with the new password.");
  EXPECT_EQ(bridge_passphrase(kOtherVault), "other passphrase");
  // An unchanged generation is the stronger check: the old passphrase could also be there after a
  // reactivation that happened to restore it.
  EXPECT_EQ(bridge_generation(), generation);
}

}  // namespace
}  // namespace velmor::app

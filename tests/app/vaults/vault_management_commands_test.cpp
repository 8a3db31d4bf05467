// Renaming, deleting and resetting a vault through the command table, against the stand-in's
// vault list: the exact requests the service receives, the refusals that send nothing, and what
// this device keeps afterwards.
#include <gtest/gtest.h>

#include "vault_management_fixture.hpp"
#include "velmor/app/session/account_epoch.hpp"
#include "velmor/core/routing/route_id.hpp"
#include "velmor/core/routing/routing_files.hpp"
#include "velmor/core/routing/vault_id.hpp"
#include "velmor/core/session/session_token_claims.hpp"

namespace velmor::app {
namespace {

using nlohmann::json;
using testing::StandInReply;

// The label holds the placeholder and not the real id. The tests open the sealed password with it
// and give the vault separately to envelope_for.
constexpr std::string_view kDeleteLabel = "DELETE /api/v1/vaults/:vault_id";
constexpr std::string_view kResetLabel = "POST /api/v1/vaults/:vault_id/reset";

// The order counts, since header lists are compared as whole vectors. The names are in lower case,
// as sent_headers returns them.
const std::vector<std::string> kProofHeaders = {"authorization", "x-velmor-install-id",
                                                "x-velmor-proof-timestamp", "x-velmor-proof-nonce",
                                                "x-velmor-proof-signature"};

// Puts a command's own headers after the proof headers, which is the order in which the requests
// carry them.
std::vector<std::string> with_proof(std::vector<std::string> own) {
  std::vector<std::string> all = kProofHeaders;
  all.insert(all.end(), own.begin(), own.end());
  return all;
}

// The headers a request was sent with, in order, without those the HTTP layer adds itself.
std::vector<std::string> sent_headers(const testing::RecordedRequest& request) {
  std::vector<std::string> names;
  for (auto& name : request.header_names()) {
    // Whatever is not left out here has to be expected by the test, so a header added to a request
    // makes the comparison fail.
    if (name != "host" && name != "accept" && name != "content-length") names.push_back(name);
  }
  return names;
}

std::string vault_route(std::string_view vault_id, std::string_view suffix = "") {
  return "/api/v1/vaults/" + std::string(vault_id) + std::string(suffix);
}

// The commands go through the command table with JSON arguments, as a caller outside would send
// them, and answer with text. The helpers below give the tests a way to see what a deletion does
// to the application bindings.
class VaultManagementTest : public VaultCommandTest {
 protected:
  // Parses the status out of a successful answer. A failed one is reported and gives a null value,
  // so the caller's lookups do not try to parse an error text.
  json status_of(const CommandAnswer& answer) {
    EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error());
    return answer.ok() ? json::parse(answer->text()) : json();
  }
  // Binds an application to `vault_id` in the signed-in account's routing state.
  void bind_app_to(std::string_view vault_id) {
    // Loading and saving happen under the same lock, so nothing can change the state in between.
    // The lock belongs to this function and is gone when a test goes on to call a command, which
    // works on the same state.
    auto held = lock_routing_state();
    ASSERT_TRUE(held.ok());
    const SwitchboardSecretSource secret = switchboard_secret_of(environment);
    auto state = load_routing_state(*held, kSelectedVault, secret);
    ASSERT_TRUE(state.ok()) << state.error().message();
    state->active_vault_ids = {std::string(kSelectedVault), std::string(kOtherVault)};
    // Removes the binding of an earlier call first. A test that calls this in a loop would
    // otherwise collect several with the same id, and bound_vault() would answer with the oldest.
    std::erase_if(state->app_bindings,
                  [](const AppBinding& b) { return b.app_id == "route_bound"; });
    AppBinding binding;
    binding.app_id = "route_bound";
    binding.display_name = "Claude";
    binding.client_name = "claude";
    binding.assigned_vault_id = std::string(vault_id);
    state->app_bindings.push_back(std::move(binding));
    ASSERT_TRUE(save_routing_state(*held, *state, secret).ok());
  }
  // Reads the state back from disk, so it sees what a command saved. An empty string means that
  // the binding is gone, which differs from any vault it could have been moved to.
  std::string bound_vault() {
    auto held = lock_routing_state();
    EXPECT_TRUE(held.ok());
    auto state = load_routing_state(*held, kSelectedVault, switchboard_secret_of(environment));
    EXPECT_TRUE(state.ok());
    for (const auto& b : state->app_bindings) {
      if (b.app_id == "route_bound") return b.assigned_vault_id;
    }
    return "";
  }
};

// ---- rename ----

TEST_F(VaultManagementTest, RenameSendsOnlyTheNewNameAndAnswersTheListWithIt) {
  auto answer = call("client_rename_vault", {{"vaultId", kOtherVault}, {"displayName", "Work 2"}});
  const json status = status_of(answer);
  ASSERT_EQ(service.count("PATCH", vault_route(kOtherVault)), 1u);
  const auto patch = service.requests_to("PATCH", vault_route(kOtherVault))[0];
  // The body has the name and no `user_vault_id`, unlike the rename that first-vault setup sends.
  // Adding the field here could overwrite an alias the user did not touch.
  EXPECT_EQ(patch.body, R"({"display_name":"Work 2"})");
  EXPECT_EQ(sent_headers(patch), with_proof({"content-type"}));
  EXPECT_EQ(patch.header("content-type"), "application/json");
  EXPECT_TRUE(testing::proof_verifies(patch, session.installation.public_key, session.sid));
  // Checked on both sides: the service's list has the new name, and the status in the answer was
  // read after the rename.
  EXPECT_EQ(vaults->find(kOtherVault).value()["name"], "Work 2");
  bool listed = false;
  for (const auto& v : status["vaults"]) listed = listed || v["name"] == "Work 2";
  EXPECT_TRUE(listed) << status.dump();
}

// An empty name is passed on, so judging it is left to the service. The 401 ends the command: one
// PATCH and no token refresh.
TEST_F(VaultManagementTest, RenameSendsAnEmptyNameAndDoesNotRetryA401) {
  service.script("PATCH", vault_route(kOtherVault),
                 StandInReply::json(401, {{"error", "token expired"}}));
  auto answer = call("client_rename_vault", {{"vaultId", kOtherVault}, {"displayName", ""}});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(service.requests_to("PATCH", vault_route(kOtherVault)).at(0).body,
            R"({"display_name":""})");
  EXPECT_EQ(service.count("PATCH", vault_route(kOtherVault)), 1u);
  EXPECT_EQ(service.count("POST", "/api/v1/auth/refresh"), 0u);
}

// ---- refusals that send nothing ----

TEST_F(VaultManagementTest, RefusedArgumentsSendNoRequest) {
  struct Case {
    const char* command;
    json args;
    std::string text;
  };
  const std::string ok_pin = "1234";
  // An id with a slash, a question mark or a line break is refused before it can become part of a
  // path or a header. A passcode of spaces counts as missing, the ideographic space U+3000
  // included, and the proof kinds are matched with their case. For a reset the missing secret is
  // noticed before the unknown kind: "other" with an empty secret asks for the secret, while
  // "Legacy" with "x" is told to choose a kind.
  const Case cases[] = {
      {"client_rename_vault",
       {{"vaultId", "vlt_5a1e2d3c-4b5a-4968-8776-655443322110/../../auth"}, {"displayName", "x"}},
       "invalid id: "},
      {"client_delete_vault",
       {{"vaultId", kOtherVault}, {"passcode", "   "}},
       "Enter your account PIN or password to delete this vault."},
      {"client_delete_vault",
       {{"vaultId", kOtherVault}, {"passcode", "\u3000\n"}},
       "Enter your account PIN or password to delete this vault."},
      {"client_delete_vault",
       {{"vaultId", kOtherVault}, {"passcode", ok_pin}, {"proofKind", "PIN"}},
       "Choose account PIN or account password."},
      {"client_delete_vault",
       {{"vaultId", kOtherVault}, {"passcode", ok_pin}, {"proofKind", "Password"}},
       "Choose account PIN or account password."},
      {"client_delete_vault",
       {{"vaultId", "vlt_5a1e2d3c-4b5a-4968-8776-655443322110?x=1"}, {"passcode", ok_pin}},
       "invalid id: "},
      {"client_delete_vault",
       {{"vaultId", "primary"}, {"passcode", ok_pin}},
       "expected id prefix 'vlt_'"},
      {"client_reset_vault",
       {{"vaultId", kOtherVault}, {"passphrase", ""}},
       "Enter this vault's passphrase to reset it."},
      {"client_reset_vault",
       {{"vaultId", kOtherVault}, {"passphrase", ""}, {"proofKind", "pin"}},
       "Enter your account PIN or password to reset this vault."},
      {"client_reset_vault",
       {{"vaultId", kOtherVault}, {"passphrase", ""}, {"proofKind", "other"}},
       "Enter your account PIN or password to reset this vault."},
      {"client_reset_vault",
       {{"vaultId", kOtherVault}, {"passphrase", "x"}, {"proofKind", "Legacy"}},
       "Choose account PIN or account password."},
      {"client_reset_vault",
       {{"vaultId", "vlt_5a1e2d3c-4b5a-4968-8776-655443322110\r\nX-Evil: 1"}, {"passphrase", "x"}},
       "invalid id: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto answer = call(c.command, c.args);
    ASSERT_FALSE(answer.ok());
    // A prefix is enough, because the "invalid id: " cases go on with details that are not fixed
    // here.
    EXPECT_EQ(answer.error().rfind(c.text, 0), 0u) << answer.error();
  }
  EXPECT_EQ(vault_requests(), 0u);
}

TEST_F(VaultManagementTest, ASignedOutDeviceIsToldToSignInAndSendsNothing) {
  // The arguments below are valid, so the sign-in is the one thing left to refuse.
  ASSERT_TRUE(mark_signed_out().ok());
  const std::pair<const char*, json> cases[] = {
      {"client_rename_vault", {{"vaultId", kOtherVault}, {"displayName", "x"}}},
      {"client_delete_vault", {{"vaultId", kOtherVault}, {"passcode", "1234"}}},
      {"client_reset_vault", {{"vaultId", kOtherVault}, {"passphrase", "x"}}},
  };
  // Matched to the cases by index; a new command needs an entry in both arrays and a higher loop
  // bound.
  const char* texts[] = {"Sign in again before renaming a vault.",
                         "Sign in again before deleting a vault.",
                         "Sign in again before resetting a vault."};
  for (std::size_t i = 0; i < 3; ++i) {
    auto answer = call(cases[i].first, cases[i].second);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), texts[i]);
  }
  EXPECT_EQ(vault_requests(), 0u);
}

// ---- delete ----

TEST_F(VaultManagementTest, DeleteCarriesTheProofOfItsKindWithTheManagementHeaders) {
  struct Case {
    const char* name;
    json proof_kind;  // discarded: absent
    std::string passcode;
  };
  const Case cases[] = {
      {"absent kind is the PIN, sent with its spaces", json::value_t::discarded, " 1234 "},
      {"null kind", nullptr, "1234"},
      {"pin", "pin", "9876"},
      {"password", "password", "account password"},
  };
  // Recorded requests pile up over the loop, so the expected number grows by one with each case,
  // and back() is the request of the current one. A retry would show up as a number too high.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case deleted the vault, so it has to be put back before it can be deleted
    // again.
    if (!vaults->find(kOtherVault)) vaults->add(kOtherVault, "Work", "work");
    json args = {{"vaultId", kOtherVault}, {"passcode", c.passcode}};
    if (!c.proof_kind.is_discarded()) args["proofKind"] = c.proof_kind;
    auto answer = call("client_delete_vault", args);
    ASSERT_TRUE(answer.ok()) << answer.error();
    auto deletes = service.requests_to("DELETE", vault_route(kOtherVault));
    ASSERT_EQ(deletes.size(), ++sent);
    const auto& request = deletes.back();
    // These two headers go with a deletion on top of the proof. A reset carries the target header
    // but not the management one.
    EXPECT_EQ(sent_headers(request), with_proof({"content-type", "x-velmor-vault-management",
                                                 "x-velmor-target-vault-id"}));
    EXPECT_EQ(request.header("x-velmor-vault-management"), "2");
    EXPECT_EQ(request.header("x-velmor-target-vault-id"), std::string(kOtherVault));
    EXPECT_TRUE(testing::proof_verifies(request, session.installation.public_key, session.sid));
    const json body = request.json_body();
    // One field at most, so a password sealed in an envelope cannot also be present in plain text.
    ASSERT_EQ(body.size(), 1u) << body.dump();
    // True for the password case alone. An absent or null kind falls to the other branch, which
    // expects the PIN in plain JSON.
    if (c.proof_kind == "password") {
      EXPECT_EQ(open_body_envelope(body["account_password_envelope"],
                                   envelope_for(kOtherVault, kDeleteLabel)),
                c.passcode);
    } else {
      EXPECT_EQ(request.body, json({{"passcode", c.passcode}}).dump());
    }
  }
}

TEST_F(VaultManagementTest, DeletingAnotherVaultForgetsOnlyItsPassphraseAndMovesItsApps) {
  StoredCredentials before = stored();
  // Set on purpose, to show that the deletion clears it.
  before.primary_vault_setup_required = true;
  ASSERT_TRUE(save_stored_credentials(before).ok());
  bind_app_to(kOtherVault);
  // The reply's choice is not read when the selection stays.
  vaults->set_delete_reply({{"default_vault_id", "not a vault id"}});
  auto answer = call("client_delete_vault", {{"vaultId", kOtherVault}, {"passcode", "1234"}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  // The selection and its passphrase stay, and one entry leaves the map. Dropping more than the
  // deleted vault's entry would lock the user out of vaults that still exist.
  const StoredCredentials after = stored();
  EXPECT_EQ(after.vault_id.view(), kSelectedVault);
  EXPECT_EQ(after.vault_passphrase.view(), "default vault passphrase");
  EXPECT_FALSE(after.vault_passphrases.contains(kOtherVault));
  EXPECT_TRUE(after.vault_passphrases.contains(kSelectedVault));
  EXPECT_FALSE(after.primary_vault_setup_required);
  // The single read belongs to the status refresh. A second one would mean that the command had
  // looked for a replacement although the selected vault was not deleted.
  EXPECT_EQ(service.count("GET", "/api/v1/me"), 1u) << "only the status refresh reads the account";
  // The application was bound to the deleted vault and now points to the selected one, so its next
  // request has somewhere to go.
  EXPECT_EQ(bound_vault(), kSelectedVault);
  EXPECT_FALSE(vaults->find(kOtherVault).has_value());
}

TEST_F(VaultManagementTest, DeletingTheSelectedVaultMovesTheSelectionToTheReplacement) {
  // Neither on the list nor among the saved passphrases, so moving to it shows what happens when
  // this device knows nothing about the replacement.
  constexpr std::string_view kThird = "vlt_9f8e7d6c-5b4a-4392-8180-7f6e5d4c3b2a";
  struct Case {
    const char* name;
    std::string_view deleted;
    json reply;            // merged into the stand-in's DELETE reply
    json me_vault_id;      // the account record's vault_id for the fallback
    std::string selected;  // after; empty: the command fails with `text`
    std::string text;
    bool setup_required = false;
  };
  // The replacement comes from the reply's `default_vault_id` or, when that is null or not a
  // string (the 7), from the account record. A choice in the reply is stored without hyphens; one
  // from the account record keeps its spelling. Either is turned down if it names the deleted
  // vault, whatever the spelling. With `account_only` the selection moves although another vault
  // was deleted, and setup becomes required.
  const Case cases[] = {
      {"the service's hyphenated choice is stored canonically",
       kSelectedVault,
       {{"default_vault_id", kOtherVault}},
       nullptr,
       "vlt_5a1e2d3c4b5a49688776655443322110",
       ""},
      {"without a choice the account record names it, unchanged",
       kSelectedVault,
       {{"default_vault_id", nullptr}},
       kOtherVault,
       std::string(kOtherVault),
       ""},
      {"an account-only reply moves even another vault's deletion",
       kOtherVault,
       {{"account_only", true}, {"default_vault_id", kThird}},
       nullptr,
       "vlt_9f8e7d6c5b4a439281807f6e5d4c3b2a",
       "",
       true},
      {"an invalid choice",
       kSelectedVault,
       {{"default_vault_id", "vlt_nope"}},
       nullptr,
       "",
       "Vault deleted, but the server returned an invalid selection."},
      {"the choice is the deleted vault in another spelling",
       kSelectedVault,
       {{"default_vault_id", "vlt_0b5c7a4e9d1f4a538c1e2f6b8d9e0a11"}},
       nullptr,
       "",
       "Vault deleted, but the server selection needs to be refreshed."},
      {"the account record names the deleted vault",
       kSelectedVault,
       {{"default_vault_id", 7}},
       kSelectedVault,
       "",
       "Vault deleted, but the server did not confirm a remaining vault. Refresh your account."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh record, because a successful one moves the selection and drops
    // a passphrase. Both vaults get a saved passphrase that differs from the default, so the
    // checks can tell which one was taken over.
    StoredCredentials fresh = session.credentials(service.url());
    fresh.vault_passphrase = SecretString("default vault passphrase");
    passphrase_map_assign(fresh.vault_passphrases, kSelectedVault, "selected passphrase");
    passphrase_map_assign(fresh.vault_passphrases, kOtherVault, "other passphrase");
    ASSERT_TRUE(save_stored_credentials(fresh).ok());
    bind_app_to(c.deleted);
    if (!vaults->find(c.deleted)) vaults->add(c.deleted, "Doomed", "doomed");
    vaults->set_delete_reply(c.reply);
    // Queued only for cases that name a vault in the account record; the others are answered with
    // the default reply.
    if (!c.me_vault_id.is_null()) {
      service.script("GET", "/api/v1/me", StandInReply::json(200, {{"vault_id", c.me_vault_id}}));
    }
    auto answer = call("client_delete_vault", {{"vaultId", c.deleted}, {"passcode", "1234"}});
    const StoredCredentials after = stored();
    if (c.selected.empty()) {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error(), c.text);
      // The vault is already gone on the service at this point, but without a replacement that can
      // be relied on the command changes nothing here: the selection, the saved passphrase and the
      // application's binding all stay.
      EXPECT_EQ(after.vault_id.view(), kSelectedVault) << "nothing local changed";
      EXPECT_TRUE(after.vault_passphrases.contains(c.deleted));
      EXPECT_EQ(bound_vault(), c.deleted);
      continue;
    }
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(after.vault_id.view(), c.selected);
    EXPECT_FALSE(after.vault_passphrases.contains(c.deleted));
    // The replacement's saved passphrase, found whatever its spelling, or none.
    EXPECT_EQ(after.vault_passphrase.view(), c.deleted == kOtherVault ? "" : "other passphrase");
    EXPECT_EQ(after.primary_vault_setup_required, c.setup_required);
    // The binding takes the replacement in the very spelling that was stored as the selection.
    EXPECT_EQ(bound_vault(), c.selected);
  }
}

// The selected vault is deleted while the bridge serves it and an app is bound to it. The
// service chooses the other vault, hyphenated; this device stores it without hyphens. The bridge
// moves to it, the status refresh keeps it open although the service lists it with hyphens, and
// both the moved app and a new app's `initialize` reach the service for it.
TEST_F(VaultManagementTest, AfterTheSelectedVaultIsDeletedTheBridgeServesTheReplacement) {
  // kOtherVault without its hyphens, the form in which the service's choice is stored.
  const std::string replacement = "vlt_5a1e2d3c4b5a49688776655443322110";
  const SwitchboardSecretSource secret = switchboard_secret_of(environment);
  // The first route gets a binding below and tests the move. The second has none before its
  // `initialize`, so it tests how a new application is placed once the default has changed.
  const std::string moved_route = *provider_route_id("claude", secret);
  const std::string new_route = *provider_route_id("cursor", secret);
  {
    // The block ends the lock's life before the listener starts and the deletion runs, since both
    // work on the routing state that it guards.
    auto held = lock_routing_state();
    ASSERT_TRUE(held.ok());
    auto state = load_routing_state(*held, kSelectedVault, secret);
    ASSERT_TRUE(state.ok()) << state.error().message();
    state->active_vault_ids = {std::string(kSelectedVault), std::string(kOtherVault)};
    AppBinding binding;
    binding.app_id = moved_route;
    binding.display_name = "Claude";
    binding.client_name = "claude";
    binding.assigned_vault_id = std::string(kSelectedVault);
    state->app_bindings = {binding};
    ASSERT_TRUE(save_routing_state(*held, *state, secret).ok());
  }
  service.set_default(
      "POST", "/mcp",
      StandInReply::text(200, R"({"jsonrpc":"2.0","id":1,"result":{}})", "application/json"));
  start_listener();
  ASSERT_EQ(phase(), BridgePhaseKind::ready);
  // Once the vault is gone, the account record names the service's choice.
  account.vault_id = std::string(kOtherVault);
  service.set_default("GET", "/api/v1/me",
                      StandInReply::json(200, {{"id", account.sub},
                                               {"email", "someone@example.test"},
                                               {"vault_id", kOtherVault},
                                               {"primary_vault_initialized", true},
                                               {"entitlement", {{"vault_limit", 3}}}}));
  vaults->set_delete_reply({{"default_vault_id", kOtherVault}});

  auto answer = call("client_delete_vault", {{"vaultId", kSelectedVault}, {"passcode", "1234"}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  // The two spellings meet here: the record has the id without hyphens, while the status lists the
  // open vault as the service spells it. A refresh that compared plain strings would take the
  // replacement for a vault that no longer exists and close it.
  EXPECT_EQ(stored().vault_id.view(), replacement);
  const json status = status_of(answer);
  EXPECT_EQ(status["open_vault_ids"], json::array({kOtherVault}));
  // The bridge was ready before the deletion and must be ready again when the command answers,
  // without the listener being started anew.
  ASSERT_EQ(phase(), BridgePhaseKind::ready);

  auto adapter = connect_adapter();
  const auto routed =
      adapter.request(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", moved_route);
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->kind, "Response") << "the moved app's request";
  const auto initialized = adapter.request(
      R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"clientInfo":{"name":"cursor","version":"1.0"}}})",
      new_route);
  ASSERT_TRUE(initialized);
  EXPECT_EQ(initialized->kind, "Response") << "the new app's initialize";
  const auto posted = service.requests_to("POST", "/mcp");
  // One request from each application. The target is compared by value, since either spelling
  // names the right vault, and a missing header becomes an empty string that matches none.
  ASSERT_EQ(posted.size(), 2u);
  for (const auto& request : posted) {
    EXPECT_TRUE(same_vault_id(request.header("X-Velmor-Target-Vault-ID").value_or(""), kOtherVault))
        << request.header("X-Velmor-Target-Vault-ID").value_or("none");
  }
  auto held = lock_routing_state();
  ASSERT_TRUE(held.ok());
  // Loaded for the replacement, the default from now on. The loop takes in the binding made by the
  // second application's `initialize`, if one was saved, as well as the moved one.
  auto state = load_routing_state(*held, replacement, secret);
  ASSERT_TRUE(state.ok()) << state.error().message();
  for (const auto& binding : state->app_bindings) {
    EXPECT_TRUE(same_vault_id(binding.assigned_vault_id, kOtherVault)) << binding.app_id;
  }
}

TEST_F(VaultManagementTest, AReplyThatIsNotJsonEndsTheCommandWithNothingLocalChanged) {
  // Both replies have status 200, so success is not taken from the status alone. The reply could
  // name a new selection, and a body that cannot be read leaves that open; the command stops
  // before it forgets the passphrase.
  for (const char* body : {"", "deleted!"}) {
    SCOPED_TRACE(body);
    service.script("DELETE", vault_route(kOtherVault), StandInReply::text(200, body));
    auto answer = call("client_delete_vault", {{"vaultId", kOtherVault}, {"passcode", "1234"}});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().rfind("invalid JSON in the service's reply: ", 0), 0u)
        << answer.error();
    EXPECT_TRUE(stored().vault_passphrases.contains(kOtherVault));
  }
}

TEST_F(VaultManagementTest, ADueTokenIsRenewedBeforeTheDeleteAndA401IsNotRetried) {
  StoredCredentials due = stored();
  // Made so that it is due for renewal although the service has not refused it. The command has to
  // notice this by itself, before it sends the deletion.
  due.access_token = SecretString(testing::make_session_token(
      session.sub, session.sid, std::chrono::hours(1), std::chrono::minutes(59)));
  ASSERT_TRUE(save_stored_credentials(due).ok());
  renew_with_fresh_pairs();
  auto answer = call("client_delete_vault", {{"vaultId", kOtherVault}, {"passcode", "1234"}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_EQ(service.count("POST", "/api/v1/auth/refresh"), 1u);
  const auto requests = service.requests();
  // Both start at 0, so if the deletion were missing, delete_at would stay 0 and the comparison
  // below could not hold.
  std::size_t refresh_at = 0, delete_at = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].path == "/api/v1/auth/refresh") refresh_at = i;
    if (requests[i].method == "DELETE") delete_at = i;
  }
  EXPECT_LT(refresh_at, delete_at);
  // The order alone would not be enough: the deletion also has to carry the renewed token and not
  // the one it started with.
  EXPECT_NE(bearer_of(requests[delete_at]), "Bearer " + std::string(due.access_token.view()));

  // The successful deletion took the vault off the list, so it is put back for the second half.
  vaults->add(kOtherVault, "Work", "work");
  service.script("DELETE", vault_route(kOtherVault),
                 StandInReply::json(401, {{"error", "token expired"}}));
  auto refused = call("client_delete_vault", {{"vaultId", kOtherVault}, {"passcode", "1234"}});
  ASSERT_FALSE(refused.ok());
  // One deletion from each half; a retry after the 401 would make it three. The refresh count
  // stays at one, as the token renewed in the first half is still fresh.
  EXPECT_EQ(service.count("DELETE", vault_route(kOtherVault)), 2u);
  EXPECT_EQ(service.count("POST", "/api/v1/auth/refresh"), 1u) << "a fresh token is not renewed";
}

TEST_F(VaultManagementTest, AnAccountChangeDuringTheDeleteLeavesLocalStateAlone) {
  bind_app_to(kOtherVault);
  // The account changes after the request has gone out and before the reply is handled. The
  // service has then deleted the vault for the old account, and the message says so, but the
  // record and the routing state may belong to someone else by now and are left alone.
  service.script(
      "DELETE", vault_route(kOtherVault),
      StandInReply::json(200, {{"account_only", false}})
          .before_reply([](const testing::RecordedRequest&) { advance_account_epoch(); }));
  auto answer = call("client_delete_vault", {{"vaultId", kOtherVault}, {"passcode", "1234"}});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(),
            "The deletion completed for your previous account. Refresh your current account.");
  EXPECT_TRUE(stored().vault_passphrases.contains(kOtherVault));
  EXPECT_EQ(bound_vault(), kOtherVault);
}

TEST_F(VaultManagementTest, ASignInThatChangedDuringTheDeleteIsNotOverwritten) {
  service.script("DELETE", vault_route(kOtherVault),
                 StandInReply::json(200, {{"account_only", false}})
                     .before_reply([this](const testing::RecordedRequest&) {
                       testing::TestSession other;
                       // Another session id marks another sign-in. The epoch is not advanced here,
                       // so the command has to notice the change by comparing the stored record
                       // with the one it started from.
                       other.sid = "sid_another_family";
                       EXPECT_TRUE(save_stored_credentials(other.credentials(service.url())).ok());
                     }));
  auto answer = call("client_delete_vault", {{"vaultId", kOtherVault}, {"passcode", "1234"}});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(),
            "Your sign-in changed while this operation completed. Retry from your current "
            "account.");
  // The other sign-in's record has no saved passphrases. Had the command written back the copy it
  // loaded at the start, they would be here again.
  EXPECT_TRUE(stored().vault_passphrases.empty()) << "the other sign-in's record is untouched";
}

// ---- reset ----

TEST_F(VaultManagementTest, ResetCarriesTheProofOfItsKind) {
  struct Case {
    const char* name;
    json proof_kind;  // discarded: absent
    std::string secret;
    std::vector<std::string> headers;
    std::string body;  // empty: none; "envelope": the password envelope
  };
  // The argument is called `passphrase` whatever the kind, and the kind decides where the secret
  // goes. A vault passphrase is sealed into a header and leaves the body empty, with its spaces
  // kept. A PIN goes into the body, accompanied by the sealed account secret in a header. An
  // account password is sealed into the body.
  const Case cases[] = {
      {"absent kind is the vault passphrase",
       json::value_t::discarded,
       "vault passphrase",
       {"x-velmor-target-vault-id", "x-velmor-vault-passphrase"},
       ""},
      {"legacy",
       "legacy",
       "  spaces count  ",
       {"x-velmor-target-vault-id", "x-velmor-vault-passphrase"},
       ""},
      {"pin",
       "pin",
       "1234",
       {"x-velmor-target-vault-id", "content-type", "x-velmor-account-key-envelope"},
       R"({"passcode":"1234"})"},
      {"password",
       "password",
       "account password",
       {"x-velmor-target-vault-id", "content-type"},
       "envelope"},
  };
  const StoredCredentials before = stored();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json args = {{"vaultId", kOtherVault}, {"passphrase", c.secret}};
    if (!c.proof_kind.is_discarded()) args["proofKind"] = c.proof_kind;
    auto answer = call("client_reset_vault", args);
    ASSERT_TRUE(answer.ok()) << answer.error();
    // The loop sends to the same path each time, so the last recorded request is the one of this
    // case.
    const auto request = service.requests_to("POST", vault_route(kOtherVault, "/reset")).back();
    EXPECT_EQ(sent_headers(request), with_proof(c.headers));
    EXPECT_EQ(request.header("x-velmor-target-vault-id"), std::string(kOtherVault));
    EXPECT_TRUE(testing::proof_verifies(request, session.installation.public_key, session.sid));
    // Unlike a deletion, a reset is sealed under its own label. A deletion's label must not be
    // used here, so that the two operations stay apart.
    const auto expected = envelope_for(kOtherVault, kResetLabel);
    if (c.body.empty()) {
      EXPECT_TRUE(request.body.empty());
      auto opened = testing::open_envelope_header(request, "X-Velmor-Vault-Passphrase", expected);
      ASSERT_TRUE(opened.ok()) << opened.error();
      EXPECT_EQ(*opened, c.secret);
    } else if (c.body == "envelope") {
      const json body = request.json_body();
      ASSERT_EQ(body.size(), 1u);
      EXPECT_EQ(open_body_envelope(body["account_password_envelope"], expected), c.secret);
    } else {
      EXPECT_EQ(request.body, c.body);
      auto opened =
          testing::open_envelope_header(request, "X-Velmor-Account-Key-Envelope", expected);
      ASSERT_TRUE(opened.ok()) << opened.error();
      // The header holds the account secret from the stored sign-in and not the PIN, which is why
      // a reset by PIN needs that secret to be present.
      EXPECT_EQ(*opened, kAccountAuthSecret);
    }
  }
  // One reset for each of the four cases. Nothing on this device changes with them: the token, the
  // number of saved passphrases and the vault's own passphrase are as before, since the vault goes
  // on existing under the same id.
  EXPECT_EQ(vaults->resets(kOtherVault), 4u);
  const StoredCredentials after = stored();
  EXPECT_EQ(after.access_token, before.access_token);
  EXPECT_EQ(after.vault_passphrases.size(), before.vault_passphrases.size());
  EXPECT_EQ(saved_passphrase(kOtherVault), "other passphrase");
}

TEST_F(VaultManagementTest, AResetByPinNeedsTheAccountAuthSecret) {
  StoredCredentials without = stored();
  // The sign-in is otherwise intact. A reset by PIN sends this secret sealed in a header, so
  // without it the command has to give up before any vault request.
  without.account_auth_secret = SecretString();
  ASSERT_TRUE(save_stored_credentials(without).ok());
  auto answer = call("client_reset_vault",
                     {{"vaultId", kOtherVault}, {"passphrase", "1234"}, {"proofKind", "pin"}});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Sign in again to restore account access before resetting this vault.");
  EXPECT_EQ(vault_requests(), 0u);
}

// A reset has no local state to protect, but its answer would still be taken for the current
// account. The command therefore reports the change instead of returning a status.
TEST_F(VaultManagementTest, AnAccountChangeDuringTheResetIsReported) {
  service.script(
      "POST", vault_route(kOtherVault, "/reset"),
      StandInReply::json(200, json::object()).before_reply([](const testing::RecordedRequest&) {
        advance_account_epoch();
      }));
  auto answer = call("client_reset_vault", {{"vaultId", kOtherVault}, {"passphrase", "x"}});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(),
            "Reset completed for your previous account. Your current account was not changed.");
}

}  // namespace
}  // namespace velmor::app

// The bridge and routing commands: the bridge status record byte for byte, the restart's texts
// in their order, the app route commands and the open-vault selection against the stand-in,
// and argument reading through the command table.

#include "velmor/app/bridge/bridge_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>

#include "fixtures/bridge_fixture.hpp"
#include "velmor/app/bridge/routing_commands.hpp"
#include "velmor/app/commands/command_table.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/core/routing/request_routing.hpp"
#include "velmor/core/routing/route_id.hpp"
#include "velmor/core/routing/routing_files.hpp"
#include "velmor/testing/app_registration.hpp"
#include "velmor/testing/record_fixture.hpp"

namespace velmor::app {
namespace {

using nlohmann::json;
using testing::StandInReply;

constexpr const char* kAccountVault = "vlt_0b5c7a4e-9d1f-4a53-8c1e-2f6b8d9e0a11";
// The id needs letters among its hex digits: the selection test writes it in upper case to get an
// id that is well formed but unknown to the account.
constexpr const char* kOtherVault = "vlt_1c8d3b5f-6e7a-4d2c-8b9f-6e5d4c3b2a10";

// One id fills both `id` and `user_vault_id`, and each vault is active and ready, so a refusal in
// these tests comes from the selection itself and not from the state of a vault.
json vault_json(const char* id) {
  return {{"id", id}, {"user_vault_id", id}, {"name", "V"}, {"active", true}, {"status", "ready"}};
}

class BridgeCommandsTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    environment.default_gateway_url = service.url();
    service.set_default("GET", "/health", StandInReply::text(200, "ok"));
    service.set_default("GET", "/api/v1/me",
                        StandInReply::json(200, {{"email", "someone@example.test"},
                                                 {"vault_id", kAccountVault},
                                                 {"primary_vault_initialized", true}}));
    // Both vaults are on the account, so either may be opened. A test that needs another answer
    // sets the default for the same path again, as the service failure test does.
    service.set_default(
        "GET", "/api/v1/vaults",
        StandInReply::json(200, json::array({vault_json(kAccountVault), vault_json(kOtherVault)})));
    service.set_default("GET", "/api/v1/messages", StandInReply::json(200, json::array()));
  }

  // A binding for the known application `name`, made as its first `initialize` makes it.
  std::string register_app(const std::string& name) {
    // The binding is registered under the same account vault and switchboard secret that
    // `routing_state()` loads with; with other values the tests would not find it there.
    auto route =
        testing::register_known_app(kAccountVault, name, switchboard_secret_of(environment));
    // The streamed text is evaluated only when the expectation fails, so `error()` is not asked of
    // a good result. A failed registration is recorded, and the test goes on with an empty route
    // id.
    EXPECT_TRUE(route.ok()) << route.error().message();
    return route.ok() ? *route : "";
  }

  RoutingState routing_state() {
    // The lock lives in a local until the function returns, so it covers the whole load. The
    // caller gets the state by value: a snapshot that later commands do not change, so load it
    // again after each command.
    auto held = lock_routing_state();
    auto state = load_routing_state(*held, kAccountVault, switchboard_secret_of(environment));
    EXPECT_TRUE(state.ok());
    return state.ok() ? *state : RoutingState{};
  }

  // The raw bytes show whether anything was written at all, even where the loaded state would be
  // equal. A missing file and a path that cannot be found both read as an empty string.
  std::string routing_file_bytes() {
    auto path = account_routing_path();
    return path.ok() && std::filesystem::exists(*path) ? testing::read_file(*path) : "";
  }
};

TEST_F(BridgeCommandsTest, TheStatusRecordIsWrittenByteForByte) {
  BridgeStatus status;
  // The keys stand in alphabetical order without spaces, and an absent `last_error` is written as
  // null, not left out.
  EXPECT_EQ(serialize_bridge_status(status),
            R"({"active_connections":0,"inflight_requests":0,"last_error":null,)"
            R"("phase":"signed_out","route_changes":0,"running":false})");
  status.active_connections = 2;
  status.inflight_requests = 1;
  // The quotes inside the text check the escaping: they must come out as \" in the record.
  status.last_error = "it \"broke\"";
  status.phase = BridgePhaseKind::draining;
  status.route_changes = 3;
  status.running = true;
  EXPECT_EQ(serialize_bridge_status(status),
            R"({"active_connections":2,"inflight_requests":1,"last_error":"it \"broke\"",)"
            R"("phase":"draining","route_changes":3,"running":true})");
}

TEST_F(BridgeCommandsTest, StatusStartsTheListenerAndActivates) {
  // Nothing has started the bridge before this call, so the running listener, the ready phase and
  // the one started event all come from asking for the status.
  auto status = run(client_bridge_status(events, bridge()));
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(serialize_bridge_status(*status),
            R"({"active_connections":0,"inflight_requests":0,"last_error":null,)"
            R"("phase":"ready","route_changes":0,"running":true})");
  EXPECT_EQ(events->count(kBridgeStartedEvent), 1u);

  // Both halves of a sign-out are played: the stored sign-in is marked, and the live bridge is
  // deactivated.
  ASSERT_TRUE(mark_signed_out());
  run(deactivate_bridge(bridge()));
  auto signed_out = run(client_bridge_status(events, bridge()));
  ASSERT_TRUE(signed_out.ok());
  EXPECT_EQ(signed_out->phase, BridgePhaseKind::signed_out);
  // Phase and `running` are independent: signing out leaves the listener up. The event count
  // staying at one shows that the second status call did not start it again.
  EXPECT_TRUE(signed_out->running);
  EXPECT_EQ(events->count(kBridgeStartedEvent), 1u);
}

TEST_F(BridgeCommandsTest, RestartTextsInTheirOrder) {
  // The listener cannot start: its text, before anything else.
  options.load_switchboard_secret = []() -> Result<ipc::SwitchboardSecret> {
    return err(ClientError("refused"));
  };
  auto no_secret = run(client_bridge_restart(events, bridge()));
  ASSERT_FALSE(no_secret.ok());
  EXPECT_EQ(no_secret.error().message(), kSwitchboardSecretUnavailableText);
  auto status_fails_too = run(client_bridge_status(events, bridge()));
  EXPECT_EQ(status_fails_too.error().message(), kSwitchboardSecretUnavailableText);
  // The manager that worked with the failing loader is dropped before the option is cleared, so
  // that the next `bridge()` call does not go on with it. With an empty loader the start succeeds.
  manager.reset();
  options.load_switchboard_secret = nullptr;

  // Running, with an active session: the record, no new event.
  auto ready = run(client_bridge_restart(events, bridge()));
  ASSERT_TRUE(ready.ok()) << ready.error().message();
  EXPECT_EQ(ready->phase, BridgePhaseKind::ready);
  // The total of events is compared, not the count of one kind, so an event of any sort from the
  // second restart would fail the test.
  const auto events_before = events->all().size();
  ASSERT_TRUE(run(client_bridge_restart(events, bridge())).ok());
  EXPECT_EQ(events->all().size(), events_before);

  // Draining.
  run(drain_bridge(bridge()));
  auto draining = run(client_bridge_restart(events, bridge()));
  ASSERT_FALSE(draining.ok());
  EXPECT_EQ(draining.error().message(), kBridgeDrainingText);
  EXPECT_TRUE(run(client_bridge_status(events, bridge())).ok()) << "status answers any phase";

  // Signed out after the drain.
  run(deactivate_bridge(bridge()));
  auto signed_out = run(client_bridge_restart(events, bridge()));
  ASSERT_FALSE(signed_out.ok());
  EXPECT_EQ(signed_out.error().message(), kSignInFirstText);
}

TEST_F(BridgeCommandsTest, AppRouteCommandsWithoutSessionAnswerTheirOwnTexts) {
  ASSERT_TRUE(mark_signed_out());
  // No app `route_x` was registered, yet the answer is the sign-in text, so the session is checked
  // before the app is looked up. The same holds for the rename and the pin below.
  EXPECT_EQ(remove_app_route("route_x", environment).error().message(),
            "Sign in again before removing an app connection.");
  EXPECT_EQ(rename_app_route("route_x", "Name", environment).error().message(),
            "Sign in again before renaming an app connection.");
  EXPECT_EQ(set_app_pinned("route_x", true, environment).error().message(),
            "Sign in again before changing app routing.");
  // An empty selection is no shortcut: it needs a session too.
  EXPECT_EQ(set_open_vaults({}, environment).error().message(),
            "Sign in again before changing open vaults.");
  EXPECT_EQ(service.requests().size(), 0u);
}

TEST_F(BridgeCommandsTest, RenameTrimsAndRefusesBlankNamesPinSavesEvenUnchanged) {
  const std::string route = register_app("claude");
  struct Case {
    const char* app;
    const char* name;
    const char* error;  // null: renamed
  };
  // The first case is wrong twice, with an unknown app and a blank name. The app text wins, which
  // fixes the order of the checks. The successful rename stands last, so both refusals run against
  // the untouched registration. The cases keep pointers into `route`, which must outlive them.
  const std::vector<Case> cases = {
      {"route_unknown_app_0000", "   ", "MCP app is not registered yet"},
      {route.c_str(), " \t ", "display name must not be empty"},
      {route.c_str(), "  My Claude  ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew in each round, so that a refusal is compared with the file just before it.
    const std::string before = routing_file_bytes();
    auto renamed = rename_app_route(c.app, c.name, environment);
    if (c.error != nullptr) {
      ASSERT_FALSE(renamed.ok());
      EXPECT_EQ(renamed.error().message(), c.error);
      EXPECT_EQ(routing_file_bytes(), before) << "nothing written";
    } else {
      ASSERT_TRUE(renamed.ok()) << renamed.error().message();
      // One app is registered, so its binding is at index 0. The outer spaces of "  My Claude  "
      // are gone, and the inner one stays.
      EXPECT_EQ(routing_state().app_bindings.at(0).display_name, "My Claude");
    }
  }

  ASSERT_TRUE(set_app_pinned(route, true, environment).ok());
  EXPECT_TRUE(routing_state().app_bindings.at(0).pinned);
  // The loaded state cannot tell the two pins apart, since `pinned` is true after both. Only the
  // sealed bytes show that the second one was saved.
  const auto file_before = routing_file_bytes();
  auto again = set_app_pinned(route, true, environment);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(routing_file_bytes(), file_before) << "saved again (a fresh seal)";
  EXPECT_EQ(set_app_pinned("route_unknown_app_0000", false, environment).error().message(),
            "MCP app is not registered yet");
}

TEST_F(BridgeCommandsTest, RemoveForgetsTheBindingAndNormalises) {
  // Two bindings are needed to show that the removal takes the right one: with one alone, a
  // removal that cleared the whole list would pass as well.
  const std::string route = register_app("claude");
  const std::string other = register_app("cursor");
  const std::string before = routing_file_bytes();
  EXPECT_EQ(remove_app_route("route_unknown_app_0000", environment).error().message(),
            "MCP app is not registered yet");
  EXPECT_EQ(routing_file_bytes(), before);

  auto removed = remove_app_route(route, environment);
  ASSERT_TRUE(removed.ok()) << removed.error().message();
  const auto state = routing_state();
  // This must be an ASSERT, because indexing an empty vector below would be undefined behaviour.
  ASSERT_EQ(state.app_bindings.size(), 1u);
  EXPECT_EQ(state.app_bindings[0].app_id, other);
}

TEST_F(BridgeCommandsTest, OpenVaultSelectionChecksInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    const char* error;
  };
  // Each case is built to pass the checks that do not concern it. The repeated id is on the
  // account, so only the repetition is wrong. The bad id follows a good one, so one bad entry
  // refuses the whole selection. The upper-case id has a valid form but differs from `kOtherVault`
  // in its letters, and ids are compared exactly.
  const std::vector<Case> cases = {
      {"a valid id twice",
       {kOtherVault, kOtherVault},
       "The open-vault selection contains a duplicate vault."},
      {"invalid id",
       {kOtherVault, "vlt_not-a-uuid"},
       "The open-vault selection contains an invalid vault ID."},
      {"other case is another vault",
       {"vlt_1C8D3B5F-6E7A-4D2C-8B9F-6E5D4C3B2A10"},
       "The open-vault selection contains a vault that is not on this account."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = set_open_vaults(c.ids, environment);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(*account_routing_path())) << "no routing state written";

  // The vaults are given in the opposite order to the one expected back, so the stored order does
  // not follow the request. The account vault also sorts first as text, so these ids do not show
  // which of the two rules applies.
  auto opened = set_open_vaults({kOtherVault, kAccountVault}, environment);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(routing_state().active_vault_ids,
            (std::vector<std::string>{kAccountVault, kOtherVault}));
  EXPECT_FALSE(routing_state().force_primary);
  // A lower bound only, because the refused selections above may have asked for the account too.
  EXPECT_GE(service.count("GET", "/api/v1/me"), 1u);
}

TEST_F(BridgeCommandsTest, OpenVaultSelectionPassesTheServiceFailureOn) {
  service.set_default("GET", "/api/v1/vaults",
                      StandInReply::json(500, {{"error", "vault list is down"}}));
  auto refused = set_open_vaults({kOtherVault}, environment);
  ASSERT_FALSE(refused.ok());
  // The service's own words may stand inside a longer message, so the test searches for them
  // instead of comparing the whole text.
  EXPECT_NE(refused.error().message().find("vault list is down"), std::string::npos)
      << refused.error().message();
}

// The commands whose tasks run on the run time read the stored sign-in on the blocking pool: two
// of them held in a credential store that does not answer (as many as the run time has
// workers) leave the workers free for an adapter's handshake.
TEST_F(BridgeCommandsTest, AStalledStoreReadOfARunTimeCommandLeavesTheWorkersFree) {
  struct Case {
    const char* command;
    json args;
  };
  // The arguments are complete and of the right types, so that neither command ends at argument
  // reading before it gets to the store.
  const std::vector<Case> cases = {
      {"client_assign_app_vault", {{"appId", "route_x"}, {"vaultId", kOtherVault}}},
      {"client_setup_primary_vault",
       {{"displayName", "Work"},
        {"userVaultId", "work"},
        {"passphrase", "a long enough passphrase"},
        {"passcode", "1234"}}},
  };
  // The listener and the secret are made ready before any read is held, so the set-up cannot
  // itself get stuck behind the hold.
  start_listener();
  auto secret = ipc::load_or_create_switchboard_secret();
  ASSERT_TRUE(secret.ok());
  testing::Key32 key{};
  // `std::copy` does not check the target's size, so the secret's key must not be longer than
  // `Key32`.
  std::copy(secret->key().begin(), secret->key().end(), key.begin());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const CommandEntry* entry = find_command(c.command);
    ASSERT_NE(entry, nullptr);
    store->hold_reads();
    // The hold ends however the checks below end, so that the commands can finish.
    struct Release {
      testing::MemoryCredentialStore& store;
      // A failed ASSERT returns from the test early, and this destructor then frees the held
      // commands. In a passing round it runs after the explicit release below, so releasing twice
      // must be allowed.
      ~Release() { store.release_reads(); }
    } release{*store};

    std::vector<std::future<CommandAnswer>> answers;
    for (int i = 0; i < 2; ++i) {
      // Shared by the loop and the task, so the promise stays alive if the test returns early
      // while the task is still running.
      auto promise = std::make_shared<std::promise<CommandAnswer>>();
      answers.push_back(promise->get_future());
      // The lambda captures nothing and takes all it needs as parameters. Parameters are kept in
      // the coroutine's frame, while captures would die with the temporary lambda at the end of
      // this statement, before the task is done.
      runtime->spawn(
          [](const CommandEntry* entry, CommandCall call,
             std::shared_ptr<std::promise<CommandAnswer>> done) -> asio::awaitable<void> {
            CommandAnswer answer = co_await run_command(*entry, std::move(call));
            done->set_value(std::move(answer));
          }(entry, CommandCall(c.command, c.args, command_context()), promise));
    }
    // Both commands must really be waiting in the store first; otherwise a quick handshake would
    // prove nothing.
    ASSERT_TRUE(store->wait_for_held_reads(2));

    auto adapter = testing::AdapterClient::connect(bridge()->listener->socket_path());
    ASSERT_TRUE(adapter.has_value());
    EXPECT_TRUE(adapter->handshake(key)) << "the handshake waited for the stalled store reads";

    // The release must come before `get()`, which would otherwise wait for ever. The answers
    // themselves do not matter, but collecting them ends both commands before the next round holds
    // reads again.
    store->release_reads();
    for (auto& answer : answers) (void)answer.get();
  }
}

// ---- the wrappers ----

class CommandWrapperTest : public BridgeCommandsTest {
 protected:
};

TEST_F(CommandWrapperTest, ArgumentErrorsEndTheCallBeforeTheBody) {
  struct Case {
    const char* command;
    json args;
    const char* key;
  };
  // The cases cover a missing member, a wrong type, null for a required text, a wrong element
  // inside a list, and arguments that are no object. The empty object is spelled out because a
  // bare {} would make null.
  const std::vector<Case> cases = {
      {"client_remove_app_route", json::object(), "appId"},
      {"client_remove_app_route", {{"appId", 7}}, "appId"},
      {"client_rename_app_route", {{"appId", "route_x"}}, "displayName"},
      {"client_rename_app_route", {{"appId", "route_x"}, {"displayName", nullptr}}, "displayName"},
      {"client_set_app_pinned", {{"appId", "route_x"}, {"pinned", "true"}}, "pinned"},
      {"client_set_open_vaults", {{"vaultIds", "vlt_x"}}, "vaultIds"},
      {"client_set_open_vaults", {{"vaultIds", json::array({"vlt_x", 3})}}, "vaultIds"},
      {"client_set_open_vaults", json::array(), "vaultIds"},
  };
  for (const auto& c : cases) {
    // Several cases share a command, so the arguments are what tells them apart in a failure.
    SCOPED_TRACE(c.args.dump());
    auto answer = call(c.command, c.args);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(),
              std::string("invalid argument \"") + c.key + "\" for command " + c.command);
  }
  EXPECT_EQ(service.requests().size(), 0u) << "no body ran";
}

TEST_F(CommandWrapperTest, ExtraMembersAreIgnoredAndAnswersAreJson) {
  const std::string route = register_app("claude");
  auto pinned =
      call("client_set_app_pinned", {{"appId", route}, {"pinned", true}, {"unrelated", {1, 2}}});
  ASSERT_TRUE(pinned.ok()) << pinned.error();
  // A pin through the table answers with a status record, not with an empty result, so the page
  // gets the new state from the same call.
  EXPECT_EQ(json::parse(pinned->text()).at("logged_in"), true) << "the status record";
  EXPECT_TRUE(routing_state().app_bindings.at(0).pinned);

  auto bridge_status = call("client_bridge_status", {{"ignored", true}});
  ASSERT_TRUE(bridge_status.ok()) << bridge_status.error();
  EXPECT_EQ(bridge_status->text(),
            R"({"active_connections":0,"inflight_requests":0,"last_error":null,)"
            R"("phase":"ready","route_changes":0,"running":true})");

  // An empty list is a valid value, unlike a missing one: it passes argument reading and the body
  // accepts it.
  auto empty_list = call("client_set_open_vaults", {{"vaultIds", json::array()}});
  ASSERT_TRUE(empty_list.ok()) << empty_list.error();
}

TEST_F(CommandWrapperTest, TextOrNullAcceptsNullAndAbsence) {
  const SecretJson args = {{"present", "value"}, {"nothing", nullptr}, {"number", 1}};
  CommandArguments read("client_example_cmd", args);
  // The first dereference opens the result and gives the optional inside. An error and an absent
  // text are thus two different outcomes: null and absence succeed with no value, while a number
  // is an error.
  EXPECT_EQ(*read.text_or_null("present"), std::optional<std::string>("value"));
  EXPECT_EQ(*read.text_or_null("nothing"), std::nullopt);
  EXPECT_EQ(*read.text_or_null("absent"), std::nullopt);
  EXPECT_EQ(read.text_or_null("number").error(),
            "invalid argument \"number\" for command client_example_cmd");
  EXPECT_EQ(read.secret_text_or_null("nothing")->has_value(), false);
  EXPECT_FALSE(read.text("nothing").ok()) << "a required text may not be null";
}

TEST_F(CommandWrapperTest, NamesMatchExactly) {
  EXPECT_NE(find_command("client_bridge_status"), nullptr);
  // The near misses differ by letter case, a trailing space and a missing last letter, so the
  // lookup neither folds case, trims nor matches prefixes.
  for (const char* name : {"Client_bridge_status", "client_bridge_status ", "client_bridge_statu",
                           "client_reopen_account", ""}) {
    EXPECT_EQ(find_command(name), nullptr) << name;
  }
  // The kind matches how the bodies are called above: the status is a task that needs `run`, while
  // the open-vault selection is a plain call that blocks on its requests and so belongs on the
  // pool.
  EXPECT_EQ(find_command("client_bridge_status")->runs, CommandRuns::run_time);
  EXPECT_EQ(find_command("client_set_open_vaults")->runs, CommandRuns::pool);
}

}  // namespace
}  // namespace velmor::app

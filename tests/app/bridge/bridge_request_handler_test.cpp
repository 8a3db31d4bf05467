// The bridge's request handler behind the real listener, driven by the adapter-side test client
// and answered by the service stand-in: who may be served, the route checks, the payload checks,
// the vault locks, the drain, and the public codes of forwarding failures.

#include "velmor/app/bridge/bridge_request_handler.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "fixtures/bridge_fixture.hpp"
#include "velmor/app/routing/program_switchboard_secret.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/core/routing/request_routing.hpp"
#include "velmor/core/routing/route_id.hpp"
#include "velmor/core/routing/routing_files.hpp"
#include "velmor/core/routing/vault_id.hpp"
#include "velmor/testing/app_registration.hpp"
#include "velmor/testing/record_fixture.hpp"

namespace velmor::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::StandInReply;

// Routing state is loaded under this id, and an application without an assignment of its own is
// forwarded to this vault.
constexpr const char* kHandlerAccountVault = "vlt_0b5c7a4e-9d1f-4a53-8c1e-2f6b8d9e0a11";
constexpr const char* kHandlerSecondVault = "vlt_1c8d3b5f-6e7a-4d2c-8b9f-6e5d4c3b2a10";
// This request is safe to repeat, so a failed call keeps the code of its own failure even after an
// attempt that may have run.
constexpr const char* kToolsList = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
// tools/call is not safe to repeat. Once an attempt may have run, a failure is reported as
// OUTCOME_UNKNOWN, which is why the tests on timeouts and lost answers send this payload.
constexpr const char* kToolCall =
    R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"remember"}})";
constexpr const char* kMcpReply = R"({"jsonrpc":"2.0","id":2,"result":{"tools":[]}})";

// The error code of an answer, or "Response" for a reply.
std::string outcome(const std::optional<testing::AnswerFrame>& answer) {
  // A missing answer gets a text of its own, so a comparison with an expected code fails with a
  // readable message and no empty optional is dereferenced.
  if (!answer) return "no answer";
  if (answer->kind == "Response") return "Response";
  auto error = testing::parse_error_object(answer->payload);
  return error ? error->code : "unreadable error";
}

class BridgeHandlerTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    // This reply serves the posts for which a test has scripted nothing. A scripted reply is used
    // once and in order, after which posts fall back to this one.
    service.set_default("POST", "/mcp", StandInReply::text(200, kMcpReply, "application/json"));
  }

  // Tests that change `options` do so before calling this. The ASSERT in here returns from the
  // helper only, so a wrong phase marks the test as failed while its body still runs on.
  void start() {
    start_listener();
    ASSERT_EQ(phase(), BridgePhaseKind::ready);
  }

  // Derives the route id from the name and the program's secret without storing a binding. Tests
  // use it to address a known application that has not been registered yet.
  std::string route_of(const std::string& name) {
    auto route = provider_route_id(name, program_switchboard_secret());
    EXPECT_TRUE(route.ok());
    // EXPECT_TRUE does not stop the helper, so a failed result has to be turned into an empty
    // string here and not dereferenced.
    return route.ok() ? *route : "";
  }

  // Registers the known application `name` as its first `initialize` does.
  std::string register_app(const std::string& name) {
    auto route =
        testing::register_known_app(kHandlerAccountVault, name, program_switchboard_secret());
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(route.ok()) << route.error().message();
    return route.ok() ? *route : "";
  }

  // Returns a copy of the stored binding, which stays valid after the routing lock is released. A
  // state that cannot be loaded looks the same to the caller as a route without a binding.
  std::optional<AppBinding> binding_of(const std::string& route) {
    // The lock is held until the function returns, so the load does not overlap another holder's
    // change. Callers that poll release it between two looks.
    auto held = lock_routing_state();
    auto state = load_routing_state(*held, kHandlerAccountVault, program_switchboard_secret());
    if (!state) return std::nullopt;
    for (const auto& b : state->app_bindings) {
      if (b.app_id == route) return b;
    }
    return std::nullopt;
  }

  // Public: tests send from threads of their own.
 public:
  // Each call opens a connection of its own, so requests sent from several threads share neither
  // an adapter nor its sequence numbers.
  std::optional<testing::AnswerFrame> send(std::string_view payload, const std::string& route) {
    auto adapter = connect_adapter();
    return adapter.request(payload, route);
  }
};

TEST_F(BridgeHandlerTest, ARegisteredRouteIsForwardedWithTheRequestIdAsOperation) {
  start();
  const std::string route = register_app("claude");
  auto adapter = connect_adapter();
  auto answer = adapter.request(kToolsList, route);
  ASSERT_EQ(outcome(answer), "Response");
  EXPECT_EQ(std::string(answer->payload.begin(), answer->payload.end()), kMcpReply);
  ASSERT_EQ(service.count("POST", "/mcp"), 1u);
  const auto posted = service.requests_to("POST", "/mcp")[0];
  // The body must arrive byte for byte as the adapter sent it. The route and the chosen vault
  // travel in headers beside it.
  EXPECT_EQ(posted.body, kToolsList);
  EXPECT_EQ(posted.header("X-Velmor-MCP-App-ID"), route);
  EXPECT_EQ(posted.header("X-Velmor-Target-Vault-ID"), kHandlerAccountVault);
  EXPECT_NE(posted.target.find("operation_id="), std::string::npos);
  EXPECT_EQ(binding_of(route)->request_count, 1u);
}

// The same broken record gives SIGNED_OUT when no drain is on, so LOCAL_BUSY here shows that the
// drain is checked before the stored sign-in.
TEST_F(BridgeHandlerTest, DrainingAnswersBusyAtOnceWithoutReadingTheSignIn) {
  start();
  const std::string route = register_app("claude");
  run(drain_bridge(bridge()));
  // An unreadable record would answer SIGNED_OUT if the handler read it.
  testing::write_file(home.program_dir() / "client_credentials.json", "not a record");
  EXPECT_EQ(outcome(send(kToolsList, route)), "LOCAL_BUSY");
  EXPECT_EQ(service.count("POST", "/mcp"), 0u);
}

// The session is activated from one record and the record on disk is then changed, so the two
// disagree when the request arrives. The handler has to notice this for each request, not only at
// activation.
TEST_F(BridgeHandlerTest, AnotherSignInThanTheSessionsIsSignedOut) {
  struct Case {
    const char* name;
    std::function<void(const std::string& gateway, const StoredCredentials& signed_in)> change;
  };
  const std::vector<Case> cases = {
      {"another account",
       [](const std::string& gateway, const StoredCredentials&) {
         testing::TestSession other;
         other.sub = "usr_another_account";
         StoredCredentials record = other.credentials(gateway);
         record.vault_passphrase = SecretString("p");
         // An ASSERT inside the lambda leaves only the lambda. The loop then goes on to send its
         // request, and the test is still marked as failed.
         ASSERT_TRUE(save_stored_credentials(record));
       }},
      {"another gateway",
       [](const std::string&, const StoredCredentials& signed_in) {
         // The case changes a clone, so the fixture's credentials stay intact for restoring the
         // record before the next case.
         StoredCredentials record = signed_in.clone();
         record.gateway_url = SecretString("http://127.0.0.1:9");
         ASSERT_TRUE(save_stored_credentials(record));
       }},
      {"signed out",
       [](const std::string&, const StoredCredentials&) { ASSERT_TRUE(mark_signed_out()); }},
  };
  start();
  const std::string route = register_app("claude");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before this one left a foreign record or a signed-out mark behind. Saving the good
    // record and activating again gives each case a valid session to depart from.
    ASSERT_TRUE(save_stored_credentials(credentials));
    ASSERT_TRUE(run(activate_bridge_session(bridge())).ok());
    c.change(service.url(), credentials);
    EXPECT_EQ(outcome(send(kToolsList, route)), "SIGNED_OUT");
  }
  EXPECT_EQ(service.count("POST", "/mcp"), 0u);
}

TEST_F(BridgeHandlerTest, ASignedOutBridgeActivatesForTheRequest) {
  start();
  const std::string route = register_app("claude");
  // The stored sign-in is left in place and only the session is dropped, so the handler can
  // activate again by itself while serving the request.
  run(deactivate_bridge(bridge()));
  EXPECT_EQ(outcome(send(kToolsList, route)), "Response");
  EXPECT_EQ(phase(), BridgePhaseKind::ready);

  run(drain_bridge(bridge()));
  // Deactivating after the drain removes the session but does not lift the drain. The request
  // therefore finds no session and may not make one, which gives SIGNED_OUT where a drain with its
  // session still present gives LOCAL_BUSY.
  run(deactivate_bridge(bridge()));
  EXPECT_EQ(outcome(send(kToolsList, route)), "SIGNED_OUT") << "a drain blocks activation";
}

std::future<std::string> request_in_thread(BridgeHandlerTest& test, std::string route) {
  // launch::async forces a real thread. The future's destructor waits for that thread, so the
  // reference to the test stays valid even when a failed ASSERT leaves the test early; the route
  // is captured by value.
  return std::async(std::launch::async,
                    [&test, route] { return outcome(test.send(kToolsList, route)); });
}

TEST_F(BridgeHandlerTest, TwoAdaptersArrivingAtASignedOutBridgeAreBothServed) {
  start();
  const std::string claude = register_app("claude");
  const std::string cursor = register_app("cursor");
  // The two applications get different vaults, so no vault lock puts their requests in sequence
  // and both can meet the signed-out phase at the same time.
  ASSERT_TRUE(set_active_vaults(kHandlerAccountVault, {kHandlerAccountVault, kHandlerSecondVault},
                                false, program_switchboard_secret()));
  ASSERT_TRUE(assign_app_vault(kHandlerAccountVault, cursor, kHandlerSecondVault,
                               program_switchboard_secret()));
  // The overlap depends on thread timing, so it is tried five times, each round starting from a
  // deactivated bridge.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    run(deactivate_bridge(bridge()));
    auto first = request_in_thread(*this, claude);
    auto second = request_in_thread(*this, cursor);
    EXPECT_EQ(first.get(), "Response");
    EXPECT_EQ(second.get(), "Response");
  }
}

TEST_F(BridgeHandlerTest, RouteChecks) {
  start();
  // The payload cases need a registered route: with any other route the refusal could come from
  // the route check and would say nothing about the payload.
  const std::string registered = register_app("claude");
  struct Case {
    const char* name;
    std::string route;
    std::string payload;
    const char* expected;
  };
  // An unknown route is refused even for an initialize, while a known but unregistered one is
  // refused here because tools/list does not register it. In "{} {}" each value would parse alone,
  // so the payload must be exactly one JSON value.
  const std::vector<Case> cases = {
      {"legacy route", "route_legacy", testing::mcp_initialize_of("claude"), "CONFIG_REQUIRED"},
      {"unknown route", "route_0123456789abcdef", kToolsList, "CONFIG_REQUIRED"},
      {"unknown route initialize", "route_0123456789abcdef", testing::mcp_initialize_of("x"),
       "CONFIG_REQUIRED"},
      {"known but unregistered, not initialize", route_of("cursor"), kToolsList, "CONFIG_REQUIRED"},
      {"not UTF-8", registered, "\xff\xfe{}", "INVALID_REQUEST"},
      {"two JSON values", registered, "{} {}", "INVALID_REQUEST"},
      {"not JSON", registered, "tools/list", "INVALID_REQUEST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(send(c.payload, c.route)), c.expected);
  }
  EXPECT_EQ(service.count("POST", "/mcp"), 0u);
  EXPECT_FALSE(binding_of(route_of("cursor"))) << "nothing registered";
}

TEST_F(BridgeHandlerTest, AnInitializeOfAKnownRouteRegistersAlsoInsideABatch) {
  start();
  const std::string cursor = route_of("cursor");
  EXPECT_EQ(outcome(send(testing::mcp_initialize_of("cursor"), cursor)), "Response");
  ASSERT_TRUE(binding_of(cursor));
  EXPECT_EQ(binding_of(cursor)->client_name, "cursor");

  // The initialize is the second element of the batch, so looking only at the first element, or
  // only at a top-level object, would leave codex unregistered.
  const std::string codex = route_of("codex");
  const std::string batch =
      "[" + std::string(kToolsList) + "," + testing::mcp_initialize_of("codex") + "]";
  EXPECT_EQ(outcome(send(batch, codex)), "Response");
  ASSERT_TRUE(binding_of(codex));
  EXPECT_EQ(service.count("POST", "/mcp"), 2u);
  // Registration only reads the batch; the service still receives it whole and unchanged.
  EXPECT_EQ(service.requests_to("POST", "/mcp")[1].body, batch);
}

TEST_F(BridgeHandlerTest, AClosedVaultIsAnInternalErrorAndCountsNothing) {
  start();
  const std::string route = register_app("claude");
  // The new active set holds only the second vault, while the application still belongs to the
  // account's vault, so its target is now closed.
  ASSERT_TRUE(set_active_vaults(kHandlerAccountVault, {kHandlerSecondVault}, false,
                                program_switchboard_secret()));
  // The count is read after the vault was closed, so the refused request is the only thing left
  // that could change it.
  const auto before = binding_of(route)->request_count;
  EXPECT_EQ(outcome(send(kToolsList, route)), "INTERNAL");
  EXPECT_EQ(binding_of(route)->request_count, before);
  EXPECT_EQ(service.count("POST", "/mcp"), 0u);
}

TEST_F(BridgeHandlerTest, TheServicesRequestIdBecomesTheCorrelationId) {
  start();
  const std::string route = register_app("claude");
  // Both fields of the service's error are carried through: its code becomes the public code, and
  // its request_id replaces an id made on this device, so the failure can be matched with the
  // service's records.
  service.script("POST", "/mcp",
                 StandInReply::json(403, {{"error", "suspended"},
                                          {"code", "ACCOUNT_SUSPENDED"},
                                          {"request_id", "req-7f3a"}}));
  auto answer = send(kToolsList, route);
  ASSERT_EQ(outcome(answer), "ACCOUNT_SUSPENDED");
  EXPECT_EQ(testing::parse_error_object(answer->payload)->correlation_id, "req-7f3a");
}

// The second application is bound to the account's vault as the service spells it, or in the
// spelling without hyphens that this device stores for a vault the service chose: one vault.
class OneVaultLockTest : public BridgeHandlerTest, public ::testing::WithParamInterface<bool> {};

// Both applications aim at one vault. With the parameter true, cursor is bound to the canonical
// spelling, so a lock keyed by the raw text would let both requests through at once.
TEST_P(OneVaultLockTest, OneVaultServesOneRequestAtATimeWhateverTheApplication) {
  start();
  const std::string claude = register_app("claude");
  const std::string cursor = register_app("cursor");
  if (GetParam()) {
    ASSERT_TRUE(assign_app_vault(kHandlerAccountVault, cursor,
                                 *canonical_vault_id(kHandlerAccountVault),
                                 program_switchboard_secret()));
  }
  // The default reply is held, not a scripted one, because both posts have to meet it. The single
  // release below must also let the second post pass, which arrives only after the first has
  // finished.
  service.set_default("POST", "/mcp",
                      StandInReply::text(200, kMcpReply, "application/json").held());
  auto first = request_in_thread(*this, claude);
  auto second = request_in_thread(*this, cursor);
  ASSERT_TRUE(service.wait_for("POST", "/mcp", 1));
  // That something does not happen can only be seen by waiting. The pause gives the second request
  // time to reach the service if no lock stopped it.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(service.count("POST", "/mcp"), 1u) << "the second waits for the vault's lock";
  service.release_held();
  EXPECT_EQ(first.get(), "Response");
  EXPECT_EQ(second.get(), "Response");
  EXPECT_EQ(service.count("POST", "/mcp"), 2u);
  // The peak is asked for under the hyphenated id, so it is checked only in the run where both
  // applications are bound to the vault in that spelling.
  if (!GetParam()) {
    EXPECT_EQ(service.peak_in_progress(kHandlerAccountVault), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Spellings, OneVaultLockTest, ::testing::Values(false, true),
                         [](const auto& info) {
                           return info.param ? "WithoutHyphens" : "AsListed";
                         });

// The counterpart of the one-vault test: the lock must be per vault, not one for the whole bridge.
TEST_F(BridgeHandlerTest, TwoVaultsServeTogether) {
  start();
  const std::string claude = register_app("claude");
  const std::string cursor = register_app("cursor");
  ASSERT_TRUE(set_active_vaults(kHandlerAccountVault, {kHandlerAccountVault, kHandlerSecondVault},
                                false, program_switchboard_secret()));
  ASSERT_TRUE(assign_app_vault(kHandlerAccountVault, cursor, kHandlerSecondVault,
                               program_switchboard_secret()));
  service.set_default("POST", "/mcp",
                      StandInReply::text(200, kMcpReply, "application/json").held());
  auto first = request_in_thread(*this, claude);
  auto second = request_in_thread(*this, cursor);
  // Both replies are held, so a shared lock would keep the second post away and this wait would
  // fail. EXPECT lets the test go on to release the held replies even then.
  EXPECT_TRUE(service.wait_for("POST", "/mcp", 2)) << "both in flight at once";
  EXPECT_EQ(service.in_progress(kHandlerAccountVault), 1u);
  EXPECT_EQ(service.in_progress(kHandlerSecondVault), 1u);
  service.release_held();
  EXPECT_EQ(first.get(), "Response");
  EXPECT_EQ(second.get(), "Response");
}

TEST_F(BridgeHandlerTest, ARequestDroppedAtTheTransportLimitReleasesTheVault) {
  // Wide margins: the second request must still have most of its own limit left when the first
  // one's limit frees the vault, also on a slow machine under the sanitizers.
  options.listener.request_timeout = 1500ms;
  start();
  const std::string claude = register_app("claude");
  const std::string cursor = register_app("cursor");
  // Only the first post is held, and nothing in this test releases it, so the transport limit
  // alone can free the vault.
  service.script("POST", "/mcp", StandInReply::text(200, kMcpReply, "application/json").held());
  auto held = std::async(std::launch::async, [&] { return outcome(send(kToolCall, claude)); });
  ASSERT_TRUE(service.wait_for("POST", "/mcp", 1));
  // This one waits for the lock, then is served by the default reply. It starts well into the
  // first one's time so that its own limit is still far off when the lock comes free: the
  // offset between the two limits is what this test sets up.
  std::this_thread::sleep_for(750ms);
  // With the first request at 0 ms and this one at about 750 ms, the limits fall at about 1500 and
  // 2250 ms. The lock comes free at 1500 ms and leaves this request some 750 ms to be served.
  EXPECT_EQ(outcome(send(kToolsList, cursor)), "Response");
  EXPECT_EQ(held.get(), "OUTCOME_UNKNOWN") << "dropped by the transport at its limit";
  // The application whose request was dropped can use the vault again, so neither its route nor
  // the lock stays blocked.
  EXPECT_EQ(outcome(send(kToolsList, claude)), "Response");
}

TEST_F(BridgeHandlerTest, ADrainWaitsForTheRequestInFlightAndRefusesNewOnes) {
  start();
  const std::string claude = register_app("claude");
  service.script("POST", "/mcp", StandInReply::text(200, kMcpReply, "application/json").held());
  auto in_flight =
      std::async(std::launch::async, [&] { return outcome(send(kToolsList, claude)); });
  ASSERT_TRUE(service.wait_for("POST", "/mcp", 1));
  // The drain is spawned and not passed to run(), which would block this thread until the drain
  // ended, while the steps that let it end are still to come.
  auto drained = asio::co_spawn(runtime->executor(), drain_bridge(bridge()), asio::use_future);
  EXPECT_EQ(drained.wait_for(300ms), std::future_status::timeout);
  // This request aims at the vault that is in use, yet it is refused at once instead of queueing
  // for the lock. Queued requests would prolong the drain.
  EXPECT_EQ(outcome(send(kToolsList, claude)), "LOCAL_BUSY");
  service.release_held();
  EXPECT_EQ(drained.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(in_flight.get(), "Response") << "finishes with its own session";
}

TEST_F(BridgeHandlerTest, ADrainStopsWaitingAtItsLimit) {
  options.drain_limit = 300ms;
  start();
  const std::string claude = register_app("claude");
  service.script("POST", "/mcp", StandInReply::text(200, kMcpReply, "application/json").held());
  auto in_flight =
      std::async(std::launch::async, [&] { return outcome(send(kToolsList, claude)); });
  ASSERT_TRUE(service.wait_for("POST", "/mcp", 1));
  const auto started = std::chrono::steady_clock::now();
  run(drain_bridge(bridge()));
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the drain did wait for the request. The upper one shows that it
  // gave up by itself, since the reply is still held at this point.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  // The reply must be released before get(), or the request would stay open until another limit
  // ended it.
  service.release_held();
  in_flight.get();
}

// Waits for `done`, looking again every few milliseconds, for at most ten seconds.
bool eventually(const std::function<bool()>& done) {
  // The steady clock keeps the ten seconds unaffected by changes of the system time. The condition
  // is looked at before the deadline, so one that already holds returns true without a pause.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST_F(BridgeHandlerTest, ARequestWhoseAdapterLeftWhileItWaitedForTheVaultIsNeverPosted) {
  start();
  const std::string claude = register_app("claude");
  const std::string cursor = register_app("cursor");
  // The first request takes the vault's lock and keeps it while its reply is held, which forces
  // the second one to wait.
  service.script("POST", "/mcp", StandInReply::text(200, kMcpReply, "application/json").held());
  auto first = std::async(std::launch::async, [&] { return outcome(send(kToolsList, claude)); });
  ASSERT_TRUE(service.wait_for("POST", "/mcp", 1));

  // The second request is routed (its count goes up), then waits for the vault's lock; its
  // adapter leaves, and the listener sees its request end.
  const auto routed_before = binding_of(cursor)->request_count;
  // The frame is built by hand and sent with send_frame, so this thread does not wait for an
  // answer and can close the connection while the request is pending.
  auto leaving = connect_adapter();
  testing::RequestSpec spec;
  spec.sequence = leaving.next_sequence();
  spec.route_id = cursor;
  // The payload is a tool call while the other requests are tools/list, so the bodies recorded at
  // the service show whether this one was ever posted. The terminating zero is not copied.
  spec.payload.assign(kToolCall, kToolCall + std::strlen(kToolCall));
  ASSERT_TRUE(leaving.send_frame(leaving.proven_request(spec)));
  // The adapter may leave only after routing is done. Closing earlier could end the request before
  // it reached the lock, and the test would pass without covering that wait.
  ASSERT_TRUE(eventually([&] { return binding_of(cursor)->request_count == routed_before + 1; }));
  leaving.close();
  ASSERT_TRUE(
      eventually([&] { return run(bridge_listener_snapshot(bridge())).inflight_requests == 1; }));

  // The vault is freed only after the listener has dropped the second request and counts one in
  // flight. A release before that could hand the lock to a request that was still alive.
  service.release_held();
  EXPECT_EQ(first.get(), "Response");
  EXPECT_EQ(outcome(send(kToolsList, cursor)), "Response") << "the vault serves the next";
  const auto posts = service.requests_to("POST", "/mcp");
  // The two posts are the first request and the follow-up.
  ASSERT_EQ(posts.size(), 2u);
  for (const auto& post : posts) EXPECT_EQ(post.body, kToolsList) << "the tool call never went";
}

TEST_F(BridgeHandlerTest, AnUnreadableSignInOutsideADrainIsSignedOut) {
  start();
  const std::string route = register_app("claude");
  testing::write_file(home.program_dir() / "client_credentials.json", "not a record");
  EXPECT_EQ(outcome(send(kToolsList, route)), "SIGNED_OUT");
  EXPECT_EQ(service.count("POST", "/mcp"), 0u);
  EXPECT_EQ(phase(), BridgePhaseKind::ready) << "the request only refuses";
}

TEST_F(BridgeHandlerTest, AFailedUnlockAfterA428AnswersAsARequestThatNeverRan) {
  // The record is changed and saved before start(), so the session is activated with the secret
  // that the unlock needs.
  credentials.account_auth_secret = SecretString("va1_account_auth_secret_for_the_unlock");
  ASSERT_TRUE(save_stored_credentials(credentials));
  start();
  const std::string route = register_app("claude");
  // The 428 makes the bridge try the account unlock, and that fails with 503. The tool call was
  // refused and not run, so even a write gets SERVER_UNREACHABLE, with the request id of the
  // unlock's reply.
  service.script("POST", "/mcp",
                 StandInReply::json(428, {{"error", "locked"}, {"code", "PASSPHRASE_REQUIRED"}}));
  service.script("POST", "/api/v1/vault/account-unlock",
                 StandInReply::json(503, {{"error", "down"}, {"request_id", "unlock-1"}}));
  auto answer = send(kToolCall, route);
  ASSERT_EQ(outcome(answer), "SERVER_UNREACHABLE") << "safe to send again: it never ran";
  EXPECT_EQ(testing::parse_error_object(answer->payload)->correlation_id, "unlock-1");
  // After the failed unlock the call is not posted a second time.
  EXPECT_EQ(service.count("POST", "/mcp"), 1u);
  EXPECT_EQ(service.count("POST", "/api/v1/vault/account-unlock"), 1u);
}

TEST_F(BridgeHandlerTest, AReplyLargerThanOneFrameIsAnErrorAnswerAndPostedOnce) {
  start();
  const std::string route = register_app("claude");
  // Two quotes and kForwardedReplyLimit - 2 letters make a JSON string of exactly the limit, the
  // largest reply that is still carried.
  const std::string largest = "\"" + std::string(kForwardedReplyLimit - 2, 'a') + "\"";
  service.script("POST", "/mcp", StandInReply::text(200, largest, "application/json"));
  // The added space leaves the JSON valid and makes the reply one byte too long, so size is the
  // only reason to refuse it.
  service.script("POST", "/mcp", StandInReply::text(200, largest + " ", "application/json"));
  auto adapter = connect_adapter();
  auto carried = adapter.request(kToolCall, route);
  ASSERT_EQ(outcome(carried), "Response");
  EXPECT_EQ(carried->payload.size(), kForwardedReplyLimit);
  EXPECT_EQ(outcome(adapter.request(kToolCall, route)), "INTERNAL")
      << "an answer on the same connection, and the tool call is not sent again";
  EXPECT_EQ(service.count("POST", "/mcp"), 2u);
}

TEST_F(BridgeHandlerTest, AWriteWhoseAnswerWasLostIsOutcomeUnknownWhenTheServiceIsThenGone) {
  start();
  const std::string route = register_app("claude");
  // The service stops listening before it drops the connection, so a later attempt cannot find it
  // still accepting. The first post is recorded, and its answer is lost.
  service.script("POST", "/mcp",
                 StandInReply::close_without_reply().before_reply(
                     [this](const testing::RecordedRequest&) { service.stop_listening(); }));
  EXPECT_EQ(outcome(send(kToolCall, route)), "OUTCOME_UNKNOWN")
      << "the later attempts could not connect; the first may have run";
  EXPECT_EQ(service.count("POST", "/mcp"), 1u);
}

// A post whose answer was lost may have been carried out: whatever a later attempt of the same
// call meets, a request that is not safe to repeat ends as OUTCOME_UNKNOWN, and a safe one with
// the later failure's own code.
TEST_F(BridgeHandlerTest, ALostAnswerOfAWriteIsOutcomeUnknownWhateverTheLaterAttemptsMeet) {
  start();
  const std::string route = register_app("claude");
  struct First {
    const char* name;
    std::function<StandInReply()> reply;
  };
  // None of these four tells whether the call ran. A 502 or 408 is a proper HTTP reply, but it can
  // come after the work was done, so it counts as a lost answer too.
  const std::vector<First> firsts = {
      {"no answer", [] { return StandInReply::close_without_reply(); }},
      {"not an HTTP reply", [] { return StandInReply::raw("garbage without a status line\r\n"); }},
      {"502",
       [] {
         return StandInReply::json(502, {{"error", "bad gateway"}});
       }},
      {"408",
       [] {
         return StandInReply::json(408, {{"error", "late"}});
       }},
  };
  struct Later {
    const char* name;
    // A function, not a stored reply, because scripted replies are used up and each combination
    // has to queue its own.
    std::function<void()> arrange;  // scripts the later attempt's replies
    const char* safe_code;          // the code of a request that is safe to repeat
  };
  const std::vector<Later> laters = {
      {"429",
       [&] {
         service.script("POST", "/mcp", StandInReply::json(429, {{"error", "slow"}}));
       },
       "LOCAL_BUSY"},
      {"suspended",
       [&] {
         service.script("POST", "/mcp", StandInReply::json(403, {{"code", "ACCOUNT_SUSPENDED"}}));
       },
       "ACCOUNT_SUSPENDED"},
      {"a 401 whose renewal cannot reach the service",
       [&] {
         // The 401 sends the bridge to renew its sign-in, and the renewal's connection is closed
         // without a reply. The call thus ends with a connection failure, not with SIGNED_OUT.
         service.script("POST", "/mcp", StandInReply::empty(401));
         service.script("POST", "/api/v1/auth/refresh", StandInReply::close_without_reply());
       },
       "SERVER_UNREACHABLE"},
  };
  // Four first failures, three later ones and two payloads give 24 combinations.
  for (const auto& first : firsts) {
    for (const auto& later : laters) {
      for (const char* payload : {kToolCall, kToolsList}) {
        SCOPED_TRACE(std::string(first.name) + " then " + later.name + ", " + payload);
        // A failed renewal can leave a cooldown that outlives its request. Without clearing it, a
        // later combination could be refused before it reached its scripted replies.
        process_cooldown_registry().clear_refresh_cooldown();
        // The order of these two steps matters: the lost answer must be queued ahead of the later
        // failure, because replies are handed out in the order they were scripted.
        service.script("POST", "/mcp", first.reply());
        later.arrange();
        // Comparing the pointers is enough, since the loop runs over the very constants and not
        // over copies of their text.
        const std::string expected = payload == kToolCall ? "OUTCOME_UNKNOWN" : later.safe_code;
        EXPECT_EQ(outcome(send(payload, route)), expected);
      }
    }
  }
  // Without a lost answer before it, each of the later failures keeps its own code.
  for (const auto& later : laters) {
    SCOPED_TRACE(later.name);
    process_cooldown_registry().clear_refresh_cooldown();
    later.arrange();
    EXPECT_EQ(outcome(send(kToolCall, route)), later.safe_code);
  }
}

TEST(BridgeForwardCodes, KindsMapToPublicCodesByRetrySafety) {
  using K = ForwardErrorKind;
  using C = ipc::PublicIpcErrorCode;
  struct Case {
    K kind;
    const char* payload;
    C expected;
    // The default lets the rows for a single failed attempt leave this out.
    bool may_have_run = false;  // an earlier attempt may have been carried out
  };
  // A batch is safe to repeat only if each of its elements is: ping with tools/list keeps
  // SERVER_UNREACHABLE, ping with tools/call becomes OUTCOME_UNKNOWN. An empty batch and text that
  // is not JSON count as unsafe, since nothing shows that they may be repeated.
  const std::vector<Case> cases = {
      {K::AuthenticationRequired, kToolCall, C::SIGNED_OUT},
      {K::ServiceUnavailable, kToolCall, C::SERVER_UNREACHABLE},
      {K::AccountSuspended, kToolCall, C::ACCOUNT_SUSPENDED},
      {K::PassphraseRequired, kToolCall, C::PASSPHRASE_REQUIRED},
      {K::Busy, kToolCall, C::LOCAL_BUSY},
      {K::InvalidRequest, kToolCall, C::INVALID_REQUEST},
      {K::Internal, kToolsList, C::INTERNAL},
      {K::TimedOut, kToolsList, C::SERVER_UNREACHABLE},
      {K::TimedOut, kToolCall, C::OUTCOME_UNKNOWN},
      {K::Interrupted, R"({"method":"notifications/initialized"})", C::SERVER_UNREACHABLE},
      {K::Interrupted, kToolCall, C::OUTCOME_UNKNOWN},
      {K::TimedOut, "[]", C::OUTCOME_UNKNOWN},
      {K::TimedOut, R"([{"method":"ping"},{"method":"tools/list"}])", C::SERVER_UNREACHABLE},
      {K::TimedOut, R"([{"method":"ping"},{"method":"tools/call"}])", C::OUTCOME_UNKNOWN},
      {K::Interrupted, "not json", C::OUTCOME_UNKNOWN},
      // After an attempt that may have run, a write is unknown whatever ended the call; a
      // request safe to repeat keeps the code of the failure that ended it.
      {K::ServiceUnavailable, kToolCall, C::OUTCOME_UNKNOWN, true},
      {K::Busy, kToolCall, C::OUTCOME_UNKNOWN, true},
      {K::AuthenticationRequired, kToolCall, C::OUTCOME_UNKNOWN, true},
      {K::Internal, "not json", C::OUTCOME_UNKNOWN, true},
      {K::ServiceUnavailable, kToolsList, C::SERVER_UNREACHABLE, true},
      {K::Busy, kToolsList, C::LOCAL_BUSY, true},
      {K::AuthenticationRequired, kToolsList, C::SIGNED_OUT, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.payload) +
                 (c.may_have_run ? " after an attempt that may have run" : ""));
    ForwardError failure(c.kind);
    failure.may_have_run = c.may_have_run;
    // With exceptions turned off, parse returns a discarded value for "not json" instead of
    // throwing, so the function under test also receives unreadable payloads.
    EXPECT_EQ(public_code_for_forward_failure(failure, json::parse(c.payload, nullptr, false)),
              c.expected);
  }
}

TEST(BridgeForwardCodes, RetrySafeMethodsAreExactNames) {
  for (const char* method : {"ping", "initialize", "tools/list", "prompts/list", "resources/list",
                             "resources/templates/list", "notifications/cancelled"}) {
    EXPECT_TRUE(is_retry_safe_mcp_method({{"method", method}})) << method;
  }
  // Matching respects case, and "notification/x" lacks the s of the accepted names. A method that
  // is a number or absent is refused without an exception. The array is refused although it holds
  // a ping, because this function judges one message and batches are taken apart by its caller.
  for (const json& value : {json{{"method", "Ping"}}, json{{"method", "tools/call"}},
                            json{{"method", "notification/x"}}, json{{"method", 1}},
                            json{{"id", 1}}, json("ping"), json::array({{{"method", "ping"}}})}) {
    EXPECT_FALSE(is_retry_safe_mcp_method(value)) << value.dump();
  }
}

}  // namespace
}  // namespace velmor::app

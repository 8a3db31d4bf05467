// The sign-in, registration and sign-out commands with the real bridge in the test process and
// the service stand-in checking what the service checks.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fixtures/bridge_fixture.hpp"
#include "velmor/app/account/bug_report_flush.hpp"
#include "velmor/app/commands/command_table.hpp"
#include "velmor/app/routing/program_switchboard_secret.hpp"
#include "velmor/app/session/account_epoch.hpp"
#include "velmor/core/records/remembered_account.hpp"
#include "velmor/core/routing/route_id.hpp"
#include "velmor/testing/sign_in_stand_in.hpp"

namespace velmor::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::StandInReply;

// Compared word for word with the error of the overtaken sign-in, so a change to the program's
// wording has to be made here as well.
constexpr std::string_view kStaleCancelText =
    "This sign-in was cancelled by a newer account action. Sign in again if needed.";

// Takes the place of the program's queue flush and keeps one entry per call, in call order. A test
// can tell from the entries both how often the flush ran and which sign-in's session it was given.
class RecordingFlush final : public BugReportQueueFlush {
 public:
  void flush(const StoredCredentials& session) noexcept override {
    // Commands may run on a thread of their own in these tests, so the writer and the reader share
    // the lock.
    std::lock_guard held(mutex_);
    install_ids_.emplace_back(session.install_id.view());
  }
  // Hands out a copy made under the lock, so the caller can compare or index it while further
  // flushes are recorded.
  std::vector<std::string> install_ids() const {
    std::lock_guard held(mutex_);
    return install_ids_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> install_ids_;
};

class AccountCommandsTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    environment.default_gateway_url = service.url();
    testing::serve_account(service, account, "someone@example.test");
    // Installing returns the flush that was there before; it is kept so that TearDown can put it
    // back.
    previous_flush = install_bug_report_queue_flush(flush);
  }
  void TearDown() override {
    // Without this the recorder of a finished test would stay installed for the tests that follow
    // in the same process.
    install_bug_report_queue_flush(previous_flush);
    BridgeTest::TearDown();
  }

  // The call as the page or the harness makes it: the tree and the text it was parsed from.
  CommandAnswer call_text(std::string_view name, const std::string& text) {
    // Parsing folds a repeated key into a single member, so the tree alone cannot show the
    // repetition. The text is passed beside it for the tests that depend on that difference.
    return testing::run_table_command(
        *runtime, CommandCall(std::string(name), json::parse(text),
                              ArgumentText{SecretString(text), ""}, command_context()));
  }
  json login_args(bool remember = true) {
    return {{"email", "someone@example.test"},
            {"passphrase", account.password},
            {"gatewayUrl", ""},
            {"rememberPassphrase", remember}};
  }
  // Builds on the sign-in arguments and adds what registration needs. The acceptance is put in
  // unchecked, so a malformed one reaches the command as it is; a discarded value has to be erased
  // by the caller.
  json register_args(json acceptance) {
    json args = login_args();
    args["pin"] = nullptr;
    args["username"] = "ada";
    args["legalAcceptance"] = std::move(acceptance);
    return args;
  }
  // The object form. The command also takes an array with the same values in the order version,
  // terms, adult, for example ["2026-10-08", true, true].
  static json acceptance() {
    return {{"terms_version", "2026-10-08"}, {"terms_accepted", true}, {"adult_attested", true}};
  }
  // Reads the stored record anew at each call, so the result follows the latest sign-in. A failed
  // read and an absent session give the same result.
  std::string stored_install_id() {
    auto loaded = load_stored_credentials();
    return loaded.ok() && loaded->has_value() ? std::string((*loaded)->install_id.view()) : "";
  }
  // An MCP `initialize` of Claude through the listener: the answer's kind and payload. The
  // route id is the signed-in account's, kept from the first call.
  std::string forward_initialize() {
    if (!claude_route) {
      auto made = provider_route_id("claude", program_switchboard_secret());
      // An ASSERT cannot be used in a function that returns a value, so a failure is recorded here
      // and the request still goes out with the fallback route.
      EXPECT_TRUE(made.ok());
      if (made.ok()) claude_route = std::move(*made);
    }
    const std::optional<std::string>& route = claude_route;
    auto adapter = connect_adapter();
    auto answer = adapter.request(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"claude","version":"1"}}})",
        route ? *route : "");
    if (!answer) return "no answer";
    // Gives texts such as Response:{...}. Tests look for the kind at the very start, or for an
    // error code anywhere in the text.
    return answer->kind + ":" + std::string(answer->payload.begin(), answer->payload.end());
  }

  testing::StandInAccount account;
  std::optional<std::string> claude_route;
  std::shared_ptr<RecordingFlush> flush = std::make_shared<RecordingFlush>();
  std::shared_ptr<BugReportQueueFlush> previous_flush;
};

// The test never activates the bridge itself, so the ready phase and the forwarded request both
// depend on what the sign-in command did.
TEST_F(AccountCommandsTest, ASignInReadyForRoutingActivatesTheBridge) {
  start_listener();
  service.set_default("POST", "/mcp", StandInReply::json(200, {{"jsonrpc", "2.0"}, {"id", 1}}));
  auto answer = call("client_login", login_args());
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(json::parse(answer->text())["logged_in"].get<bool>());
  EXPECT_EQ(phase(), BridgePhaseKind::ready);
  // Searching backwards from position 0 can only match at the start, so a result of 0 means the
  // text begins with the prefix.
  EXPECT_EQ(forward_initialize().rfind("Response:", 0), 0u);
  // Has to stop the test on failure, because the next check indexes the first request.
  ASSERT_EQ(service.count("POST", "/mcp"), 1u);
  EXPECT_EQ(service.requests_to("POST", "/mcp")[0].header("X-Velmor-Install-ID"),
            stored_install_id())
      << "forwarded with the new sign-in's installation";
  EXPECT_EQ(flush->install_ids(), std::vector<std::string>{stored_install_id()});
}

TEST_F(AccountCommandsTest, AnAccountNotReadyForRoutingLeavesTheBridgeSignedOut) {
  // Activated beforehand so that the signed-out phase at the end is a change made by the
  // registration and not the state the bridge started in.
  ASSERT_TRUE(run(activate_bridge_session(bridge())).ok());
  // Serves the same account again, now with its first vault pending, which takes the place of the
  // ready account from SetUp.
  testing::serve_account(service, account, "someone@example.test", /*first_vault_pending=*/true);
  auto answer = call("client_register", register_args(acceptance()));
  ASSERT_TRUE(answer.ok()) << answer.error();
  const json status = json::parse(answer->text());
  EXPECT_TRUE(status["logged_in"].get<bool>());
  EXPECT_TRUE(status["primary_vault_setup_required"].get<bool>());
  EXPECT_EQ(phase(), BridgePhaseKind::signed_out);
  // The phase is signed out but the flag is clear, unlike after a sign-out command, which leaves
  // the flag set.
  EXPECT_FALSE(bridge()->signing_out.load());
  // The flush depends on the new session and not on the bridge, so it runs even though nothing can
  // be routed yet.
  EXPECT_EQ(flush->install_ids(), std::vector<std::string>{stored_install_id()});
}

TEST_F(AccountCommandsTest, AFailedSignInLeavesTheBridgeAlone) {
  ASSERT_TRUE(run(activate_bridge_session(bridge())).ok());
  // A mark set by hand: if the failing command cleared the flag on its way, the check after the
  // call would show it.
  bridge()->signing_out = true;
  json args = login_args();
  args["passphrase"] = "wrong";
  auto answer = call("client_login", args);
  ASSERT_FALSE(answer.ok());
  EXPECT_NE(answer.error().find("wrong password"), std::string::npos) << answer.error();
  EXPECT_TRUE(bridge()->signing_out.load());
  EXPECT_EQ(phase(), BridgePhaseKind::ready);
  EXPECT_TRUE(flush->install_ids().empty());
}

// Runs the command first with nothing saved, where it must fail without a flush, and then after a
// sign-in that asked to be remembered.
TEST_F(AccountCommandsTest, TheRememberedSignInFlushesTheQueueWithItsNewSession) {
  auto none = call("client_login_remembered");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "No remembered account is saved on this device.");
  EXPECT_TRUE(flush->install_ids().empty());

  // The true argument is what saves the account that the next command signs in with.
  ASSERT_TRUE(call("client_login", login_args(true)).ok());
  ASSERT_EQ(flush->install_ids().size(), 1u);
  auto remembered = call("client_login_remembered");
  ASSERT_TRUE(remembered.ok()) << remembered.error();
  // The first entry belongs to the typed sign-in and the second must match the record stored now,
  // so the remembered sign-in flushed with its own session and not with the earlier one.
  EXPECT_EQ(flush->install_ids(),
            (std::vector<std::string>{flush->install_ids()[0], stored_install_id()}));
  // One request for each of the two successful sign-ins; the refused call at the start sent none.
  EXPECT_EQ(service.count("POST", "/api/v1/auth/login"), 2u);
}

TEST_F(AccountCommandsTest, OfTwoOverlappingSignInsOnlyTheSecondTouchesTheBridge) {
  // The held reply goes to the first login request only. The second sign-in gets the account's
  // standing reply and can finish while the first still waits.
  service.script("POST", "/api/v1/auth/login", testing::sign_in_reply(account, "login").held());
  auto first = std::async(std::launch::async, [&] { return call("client_login", login_args()); });
  // The first request must have taken the held reply before the second sign-in starts. Otherwise
  // the second could take it and block this thread, which is the one that releases it.
  ASSERT_TRUE(service.wait_for("POST", "/api/v1/auth/login", 1));
  auto second = call("client_login", login_args());
  ASSERT_TRUE(second.ok()) << second.error();
  // Noted before the older reply is let go, so that a late write by the first sign-in would show
  // as a different id.
  const std::string second_install = stored_install_id();
  EXPECT_EQ(phase(), BridgePhaseKind::ready);
  service.release_held();
  auto first_answer = first.get();
  ASSERT_FALSE(first_answer.ok());
  EXPECT_EQ(first_answer.error(), kStaleCancelText);
  EXPECT_EQ(stored_install_id(), second_install) << "the older sign-in stored nothing";
}

// Separates two refusals: an acceptance that cannot be read gives the argument error, while one
// that is readable but missing, outdated or declined gives the validation error.
TEST_F(AccountCommandsTest, RegistrationArgumentsAreReadStrictly) {
  struct Case {
    const char* name;
    json acceptance;  // discarded: absent
    std::string error;
  };
  const std::string argument_error =
      "invalid argument \"legalAcceptance\" for command client_register";
  const std::string validation =
      "validation error: Confirm that you are at least 18, have reached the legal age of "
      "adulthood where you live, and accept the current Terms of Service and EULA before "
      "creating an account. Update Velmor if this confirmation is unavailable.";
  const Case cases[] = {
      {"null is none", nullptr, validation},
      {"absent is none", json::value_t::discarded, validation},
      {"another version",
       {{"terms_version", "2026-10-07"}, {"terms_accepted", true}, {"adult_attested", true}},
       validation},
      {"a false flag", json::array({"2026-10-08", true, false}), validation},
      {"a missing key",
       {{"terms_version", "2026-10-08"}, {"terms_accepted", true}},
       argument_error},
      {"an array of two", json::array({"2026-10-08", true}), argument_error},
      {"a text", "2026-10-08", argument_error},
  };
  const std::uint64_t epoch_before = account_epoch();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json args = register_args(c.acceptance);
    // A discarded value only marks the case; the key is taken out so that the command sees no such
    // argument at all.
    if (c.acceptance.is_discarded()) args.erase("legalAcceptance");
    auto answer = call("client_register", args);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), c.error);
  }
  EXPECT_EQ(service.count("POST", "/api/v1/auth/register"), 0u);
  // Of the seven cases, null, absent, another version and a false flag are read and then refused,
  // which makes four advances. The missing key, the short array and the text fail while being read
  // and add none.
  EXPECT_EQ(account_epoch(), epoch_before + 4) << "only a read argument set advances the epoch";

  // The same array form as in the refused cases, but complete and true, which shows that the form
  // itself is accepted.
  auto accepted = call("client_register", register_args(json::array({"2026-10-08", true, true})));
  EXPECT_TRUE(accepted.ok()) << accepted.error();
}

TEST_F(AccountCommandsTest, ARepeatedKeyInTheArgumentTextIsTheArgumentError) {
  // Each text is the valid registration with one member spliced in at the front of an object.
  const std::string valid = register_args(acceptance()).dump();
  // Finds the named object and inserts the member right after its opening brace; an empty key
  // picks the outer object. For example, {"email":... becomes {"passphrase":"other","email":....
  // The search relies on dump() writing no space between the colon and the brace.
  auto with = [&](const std::string& object_key, const std::string& extra) {
    std::string text = valid;
    const std::size_t at = object_key.empty() ? 0 : text.find("\"" + object_key + "\":{");
    text.insert(text.find('{', at) + 1, extra + ",");
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    // The argument the error must name. For a key repeated inside the acceptance this is the outer
    // argument, not the inner key.
    const char* key;
  };
  // The extra member stands before the valid one, and parsing keeps the later value, so the tree
  // looks like a valid registration in each case. Repeating the version with the same value is
  // refused too: the repetition counts, not a contradiction.
  const Case cases[] = {
      {"a flag given twice", with("legalAcceptance", R"("terms_accepted":false)"),
       "legalAcceptance"},
      {"the version given twice", with("legalAcceptance", R"("terms_version":"2026-10-08")"),
       "legalAcceptance"},
      {"legalAcceptance given twice", with("", R"("legalAcceptance":null)"), "legalAcceptance"},
      {"the passphrase given twice", with("", R"("passphrase":"other")"), "passphrase"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = call_text("client_register", c.text);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(),
              std::string("invalid argument \"") + c.key + "\" for command client_register");
  }
  EXPECT_EQ(service.count("POST", "/api/v1/auth/register"), 0u);

  // The unspliced text goes through the same helper and succeeds, so the refusals above come from
  // the added member alone.
  auto accepted = call_text("client_register", valid);
  EXPECT_TRUE(accepted.ok()) << accepted.error();
}

TEST_F(AccountCommandsTest, SignOutDrainsRevokesAndLeavesThePipeAnsweringSignedOut) {
  start_listener();
  service.set_default("POST", "/mcp", StandInReply::json(200, {{"jsonrpc", "2.0"}, {"id", 1}}));
  service.set_default("POST", "/api/v1/auth/logout", StandInReply::empty(204));
  ASSERT_TRUE(call("client_login", login_args()).ok());
  ASSERT_EQ(phase(), BridgePhaseKind::ready);
  EXPECT_EQ(forward_initialize().rfind("Response:", 0), 0u);

  auto answer = call("client_logout", {{"allDevices", true}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->text(), R"({"server_revoked":true,"warning":""})");
  EXPECT_EQ(phase(), BridgePhaseKind::signed_out);
  // The flag stays set after the sign-out is complete; it is not only a mark of the draining
  // phase.
  EXPECT_TRUE(bridge()->signing_out.load());
  EXPECT_EQ(service.requests_to("POST", "/api/v1/auth/logout").at(0).json_body()["all_devices"],
            true);
  // The listener still answers after the sign-out, and the unchanged request count below shows
  // that the refusal was given without asking the service.
  EXPECT_NE(forward_initialize().find("SIGNED_OUT"), std::string::npos);
  EXPECT_EQ(service.count("POST", "/mcp"), 1u) << "only the request before the sign-out";
}

TEST_F(AccountCommandsTest, SignOutWaitsForTheRequestInFlightAndRefusesOthersMeanwhile) {
  start_listener();
  service.set_default("POST", "/api/v1/auth/logout", StandInReply::empty(204));
  ASSERT_TRUE(call("client_login", login_args()).ok());
  ASSERT_TRUE(provider_route_id("claude", program_switchboard_secret()).ok());
  // Set before the worker thread starts, so that forward_initialize only reads this field on
  // either thread.
  claude_route = *provider_route_id("claude", program_switchboard_secret());
  service.script("POST", "/mcp", StandInReply::json(200, {{"jsonrpc", "2.0"}, {"id", 1}}).held());
  auto in_flight = std::async(std::launch::async, [&] { return forward_initialize(); });
  // The sign-out must find a request already at the service; started earlier, it could drain with
  // nothing to wait for.
  ASSERT_TRUE(service.wait_for("POST", "/mcp", 1));
  auto logout = std::async(std::launch::async, [&] {
    return call("client_logout", {{"allDevices", false}});
  });
  // Waits for up to 200 steps of 5 ms, about one second. Running out of steps is no failure in
  // itself; the check after the loop decides.
  for (int i = 0; i < 200 && phase() != BridgePhaseKind::draining; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(phase(), BridgePhaseKind::draining);
  // A new request during the drain is turned away as busy, not as signed out, because the sign-out
  // is not finished.
  EXPECT_NE(forward_initialize().find("LOCAL_BUSY"), std::string::npos);
  EXPECT_EQ(service.count("POST", "/api/v1/auth/logout"), 0u) << "the revocation follows the drain";
  // Lets the request in flight finish, which ends the drain; only then can the logout thread go on
  // to the revocation.
  service.release_held();
  // The request accepted before the sign-out still gets its real answer and is not cut off by the
  // drain.
  EXPECT_EQ(in_flight.get().rfind("Response:", 0), 0u);
  auto answer = logout.get();
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(service.count("POST", "/api/v1/auth/logout"), 1u);
  EXPECT_NE(forward_initialize().find("SIGNED_OUT"), std::string::npos);
}

}  // namespace
}  // namespace velmor::app

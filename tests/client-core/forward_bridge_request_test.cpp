// Forwarding MCP requests to a loopback stand-in of the service: the post on the wire, renewal,
// account unlock and the passphrase fallback, queue waits, retries, and cancellation.

#include "velmor/core/bridge/forward_bridge_request.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdlib>
#include <thread>

#include "velmor/base/text_bytes.hpp"
#include "velmor/core/async/runtime.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/core/session/session_refresh_lock.hpp"
#include "velmor/testing/child_process.hpp"
#include "velmor/testing/loopback_port.hpp"
#include "velmor/testing/record_fixture.hpp"
#include "velmor/testing/scoped_env.hpp"
#include "velmor/testing/service_stand_in.hpp"
#include "velmor/testing/stand_in_requested.hpp"
#include "velmor/testing/temp_home.hpp"
#include "velmor/testing/test_session.hpp"

namespace velmor {
namespace {

using namespace std::chrono_literals;
using testing::RecordedRequest;
using testing::StandInReply;
using Kind = ForwardErrorKind;
using Names = std::vector<std::string>;

// Runs forward_bridge_request against a loopback service and judges it by the requests that arrive
// there and the result that comes back. A test scripts replies for a path, used up in turn before
// the default reply takes over, calls forward() and reads the recorded requests in order of
// arrival. The fixture saves a sign-in and builds the session from it. A call uses both, the
// session for its tokens and the stored record for the account unlock, so most tests that change
// the sign-in save and rebuild first. Request counts and the gaps between arrivals show whether a
// call renewed, unlocked, queued or retried.
constexpr const char* kMcp = "/mcp";
constexpr const char* kUnlock = "/api/v1/vault/account-unlock";
constexpr const char* kRefresh = "/api/v1/auth/refresh";
constexpr const char* kUnlockLabel = "POST /api/v1/vault/account-unlock";
constexpr const char* kSessionVault =
    "vlt_0b5c7a4e-9d1f-4a53-8c1e-2f6b8d9e0a11";  // the session's own
constexpr const char* kOtherVault = "vlt_6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a00";
constexpr const char* kAuthSecret =
    "va1_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kPayload = R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})";
const std::string kFffd = "\xEF\xBF\xBD";

// Gives a fixed id whose last byte the test picks, because that byte sets the length of a queue
// wait. The waits expected below fit 1000 ms plus 4 ms for each unit: 0x00 gives 1000, 0x42 (66)
// gives 1264 and 0xff (255) gives 2020.
OperationId op_ending(std::uint8_t last) {
  OperationId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0x10 + i);
  id[6] = 0x4a;  // a version-4 UUID
  id[8] = 0x9b;
  id.back() = last;
  return id;
}

// The program's own headers of a request, lower-cased, in the order sent.
Names ours(const RecordedRequest& r) {
  Names out;
  for (const auto& n : r.header_names()) {
    // Headers that the HTTP library adds by itself are left out, so the lists in the tests can be
    // compared exactly, order included.
    if (n == "authorization" || n == "content-type" || n.rfind("x-velmor-", 0) == 0) {
      out.push_back(n);
    }
  }
  return out;
}

// The requests checked below carry these four as one unbroken run directly after the target vault
// id.
const Names kProof = {"x-velmor-install-id", "x-velmor-proof-timestamp", "x-velmor-proof-nonce",
                      "x-velmor-proof-signature"};

Names concat(std::initializer_list<Names> parts) {
  Names out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The unlock begins only when the 428 carries this code in its exact written form; a blank before
// the colon is enough to have it classified as an error instead.
StandInReply passphrase_required() {
  return StandInReply::json(428, {{"error", "vault locked"}, {"code", "PASSPHRASE_REQUIRED"}});
}
// The queued member turns a 503 into a queue wait that does not use up a retry. Once the queue
// waits are spent, the same reply is handled like any other 5xx.
StandInReply queued() {
  return StandInReply::json(503, {{"queued", true}, {"position", 3}});
}

// Success has a name too, so a failed comparison or assertion prints readable text for either
// outcome.
std::string kind_of(const Result<ForwardedReply, ForwardError>& r) {
  return r ? "success" : std::string(forward_error_kind_name(r.error().kind));
}

using velmor::testing::closed_port;

// Both times are taken where the requests arrive, so the gap holds the client's own handling as
// well as its wait.
long long ms_between(const RecordedRequest& a, const RecordedRequest& b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b.arrival - a.arrival).count();
}

// A wait of `expected` between two arrivals. At least the delay; at most under twice it, with
// a second of room for the short delays. That upper bound still catches a doubled wait of the
// long delays and a wait several times too long of the short ones, and leaves room for a busy
// machine under the sanitizers or with a build running beside the tests, where a failed
// request's own handling has taken over 700 ms.
::testing::AssertionResult waited(const RecordedRequest& a, const RecordedRequest& b,
                                  long long expected) {
  // For an expected 250 ms the slack is 1000, so gaps from 250 to 1249 pass. For 2020 the slack is
  // 2020, so 2020 to 4039 pass.
  const long long gap = ms_between(a, b);
  const long long slack = std::max(expected, 1000LL);
  if (gap >= expected && gap < expected + slack) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "waited " << gap << " ms, expected " << expected;
}

// Each test gets a home, a service, a sign-in and a runtime of its own. By default the session's
// vault can be opened in both ways, through the account secret and through the passphrase; a test
// takes away what it wants to be missing.
class Forwarding : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [name, value] = testing::no_session_bus_env();  // storage keys in the HOME's files
    ::velmor::testing::set_env(name.c_str(), value.c_str());
    // The sign-in names the loopback service as its gateway, so the calls go there without further
    // setup.
    stored = identity.credentials(service.url());
    stored.account_auth_secret = SecretString(kAuthSecret);
    stored.vault_passphrase = SecretString("pp-default");
    save_and_build();
  }

  // Saving and building from the same record keeps the session and the stored sign-in in
  // agreement. Changing stored without calling this reaches neither of them.
  void save_and_build() {
    ASSERT_TRUE(save_stored_credentials(stored));
    session = build(stored);
  }
  // Leaves the stored record as it is. Tests use it alone when session and record must differ, or
  // when a new session has to start without the state of the last one.
  std::shared_ptr<BridgeSession> build(const StoredCredentials& from) {
    auto built = bridge_session_from_stored(from);
    EXPECT_TRUE(built);
    return built ? *built : nullptr;
  }

  Result<ForwardedReply, ForwardError> forward(std::string vault = kSessionVault,
                                               OperationId op = op_ending(0x42),
                                               std::optional<std::string> app = "route_app",
                                               ForwardLimits limits = {}) {
    // Blocks until the call has ended, so queue waits and retry delays pass in real time.
    return rt.block_on(forward_bridge_request(client, session, payload(), std::move(vault),
                                              std::move(app), op, limits));
  }
  // The span points into payload_text, a member of the fixture, which therefore outlives the call.
  // A temporary string would not.
  std::span<const std::uint8_t> payload() const { return text_bytes(payload_text); }

  // Forwards a request and cancels it once the stand-in has received `requests` requests in
  // all (and `then` later); gives the time from the cancel to the call's end.
  std::chrono::milliseconds forward_cancelled_once(std::size_t requests,
                                                   std::chrono::milliseconds then = {}) {
    using namespace asio::experimental::awaitable_operators;
    // The time is shared because the coroutine sets it and this function reads it once the race is
    // over.
    auto cancelled = std::make_shared<std::chrono::steady_clock::time_point>();
    // Everything is passed as a parameter and nothing captured: a coroutine's frame keeps its
    // parameters, but not the captures of the lambda it came from. The service is a reference,
    // which is fine as the fixture outlives the race.
    auto trigger = [](const testing::ServiceStandIn& service, std::size_t requests,
                      std::chrono::milliseconds then,
                      std::shared_ptr<std::chrono::steady_clock::time_point> cancelled)
        -> asio::awaitable<void> {
      // The count runs from the start of the test, so later uses have to add the requests of the
      // earlier ones.
      co_await testing::stand_in_requested(service, requests);
      asio::steady_timer timer(co_await asio::this_coro::executor, then);
      co_await timer.async_wait(asio::use_awaitable);
      *cancelled = std::chrono::steady_clock::now();
    };
    auto race = [&](HttpClient client, std::shared_ptr<BridgeSession> session,
                    std::span<const std::uint8_t> payload) -> asio::awaitable<std::size_t> {
      // The side that finishes first cancels the other, and the race returns only when both have
      // ended. The time from the trigger's end to the return is therefore the time the cancelled
      // call needed to unwind.
      auto winner = co_await (forward_bridge_request(client, session, payload, kSessionVault,
                                                     "route_app", op_ending(0x42)) ||
                              trigger(service, requests, then, cancelled));
      co_return winner.index();
    };
    // Index 1 is the trigger. Index 0 would mean that the forward finished by itself, so that
    // nothing was cancelled and the time means nothing.
    EXPECT_EQ(rt.block_on(race(client, session, payload())), 1u) << "the call ended first";
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 *cancelled);
  }

  // The reply is computed when a renewal arrives, so the token pair is made at that moment and not
  // when the test is set up.
  void answer_renewals() {
    service.set_default("POST", kRefresh, StandInReply::computed([this](const RecordedRequest&) {
                          return StandInReply::json(200, identity.token_reply());
                        }));
  }
  // Reads the token the session holds right now. A renewal replaces it, so tests keep an earlier
  // result when they compare before and after.
  std::string bearer() const {
    return "Bearer " + std::string(session->state->secrets.access_token.view());
  }

  // Declared first, so the home exists before the members that may use it and goes only after they
  // are gone.
  testing::TempHome home;
  testing::ServiceStandIn service;
  testing::TestSession identity;
  Runtime rt;
  HttpClient client;
  StoredCredentials stored;
  std::shared_ptr<BridgeSession> session;
  std::string payload_text = kPayload;
};

TEST_F(Forwarding, TheMcpPostCarriesItsHeadersInOrderAndThePayloadSignedOverPathAndQuery) {
  // Extra slashes at the end of the gateway address must not reach the request: the target
  // expected below begins with a single slash.
  session->gateway_url += "//";
  const std::string answer = R"({"jsonrpc":"2.0","id":7,"result":{"tools":[]}})";
  service.set_default("POST", kMcp, StandInReply::text(200, answer, "application/json"));
  const OperationId op = op_ending(0x42);
  const std::string op_text = "10111213-1415-4a17-9b19-1a1b1c1d1e42";
  // Checks the id's text form once, as the query and the correlation header below are both
  // compared with it.
  ASSERT_EQ(operation_id_text(op), op_text);
  const std::string auth = bearer();

  auto sent = forward(kSessionVault, op, "route_app");
  ASSERT_TRUE(sent) << kind_of(sent);
  ASSERT_TRUE(sent->body);
  EXPECT_EQ(sent->body->view(), answer);
  auto without_app = forward(kSessionVault, op, std::nullopt);
  ASSERT_TRUE(without_app) << kind_of(without_app);

  auto posts = service.requests_to("POST", kMcp);
  ASSERT_EQ(posts.size(), 2u);
  const RecordedRequest& post = posts[0];
  EXPECT_EQ(post.target,
            std::string("/mcp?operation_id=") + op_text + "&vault_id=" + kSessionVault);
  // The order is checked and not only the presence. The app id comes last, after the content type.
  EXPECT_EQ(ours(post),
            concat({{"authorization", "x-velmor-target-vault-id"},
                    kProof,
                    {"x-velmor-client-correlation-id", "content-type", "x-velmor-mcp-app-id"}}));
  EXPECT_EQ(post.header("authorization"), auth);
  EXPECT_EQ(post.header("X-Velmor-Target-Vault-ID"), kSessionVault);
  EXPECT_EQ(post.header("X-Velmor-Client-Correlation-ID"), op_text);
  EXPECT_EQ(post.header("content-type"), "application/json");
  EXPECT_EQ(post.header("X-Velmor-MCP-App-ID"), "route_app");
  EXPECT_EQ(post.body, kPayload);
  // The proof is verified over the request as it arrived, so the target that was signed and the
  // one that was sent must be the same.
  EXPECT_TRUE(testing::proof_verifies(post, identity.installation.public_key, identity.sid));
  // Without an app id its header is left out altogether rather than sent empty, and the others
  // keep their order.
  EXPECT_EQ(ours(posts[1]), concat({{"authorization", "x-velmor-target-vault-id"},
                                    kProof,
                                    {"x-velmor-client-correlation-id", "content-type"}}));
}

TEST_F(Forwarding, RepliesArriveAsUtf8TextAndA202WithoutBody) {
  struct Case {
    const char* name;
    StandInReply reply;
    std::optional<std::string> body;
  };
  // A 202 gives no body even if the service sent one, while an empty 200 gives a body that is
  // present and empty. A named charset is converted, so E9 becomes C3 A9. A byte that is not valid
  // UTF-8 becomes U+FFFD and the reply still counts as a success.
  Case cases[] = {
      {"202 with a body", StandInReply::text(202, R"({"accepted":true})", "application/json"),
       std::nullopt},
      {"ISO-8859-1", StandInReply::text(200, "caf\xE9", "text/plain; charset=ISO-8859-1"),
       "caf\xC3\xA9"},
      {"not UTF-8", StandInReply::text(200, "{\"a\":\"\xFF\"}", "application/json"),
       "{\"a\":\"" + kFffd + "\"}"},
      {"empty 200", StandInReply::empty(200), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.script("POST", kMcp, std::move(c.reply));
    auto sent = forward();
    ASSERT_TRUE(sent) << kind_of(sent);
    ASSERT_EQ(sent->body.has_value(), c.body.has_value());
    if (c.body) {
      EXPECT_EQ(sent->body->view(), *c.body);
    }
  }
}

TEST_F(Forwarding, A401RenewsOnceWithTheRefusedPairAndSendsAgain) {
  answer_renewals();
  // Both values are copied before the call, because the renewal replaces them in the session.
  const std::string old_auth = bearer();
  const std::string old_refresh(stored.refresh_token.view());
  service.script("POST", kMcp, StandInReply::json(401, {{"error", "expired"}}));
  service.script("POST", kMcp, StandInReply::text(200, "{}"));
  auto sent = forward();
  ASSERT_TRUE(sent) << kind_of(sent);

  auto all = service.requests();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].path, kMcp);
  EXPECT_EQ(all[1].path, kRefresh);
  // The renewal has to spend the refresh token that belongs to the refused access token.
  EXPECT_EQ(all[1].json_body().at("refresh_token"), old_refresh);
  EXPECT_EQ(all[2].path, kMcp);
  EXPECT_EQ(all[0].header("authorization"), old_auth);
  EXPECT_EQ(all[2].header("authorization"), bearer());
  EXPECT_NE(bearer(), old_auth);
  EXPECT_TRUE(testing::proof_verifies(all[2], identity.installation.public_key, identity.sid));
  // The new pair must reach the stored record as well as the session; otherwise a session built
  // later would start from the replaced tokens.
  auto saved = load_stored_credentials();
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ("Bearer " + std::string((*saved)->access_token.view()), bearer()) << "pair saved";

  // A second 401 in one call is classified: by its status, unless its code names a kind.
  struct Case {
    StandInReply second;
    Kind kind;
    std::optional<std::string> request_id;
  };
  Case cases[] = {
      {StandInReply::json(401, {{"error", "expired"}}), Kind::AuthenticationRequired, std::nullopt},
      {StandInReply::json(401, {{"code", "SERVICE_UNAVAILABLE"}, {"request_id", "req-9"}}),
       Kind::ServiceUnavailable, "req-9"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(forward_error_kind_name(c.kind));
    // The service counts over the whole test, so each case compares with the counts taken just
    // before it.
    const auto refreshes = service.count("POST", kRefresh);
    const auto posts = service.count("POST", kMcp);
    service.script("POST", kMcp, StandInReply::json(401, {{"error", "expired"}}));
    service.script("POST", kMcp, std::move(c.second));
    auto refused = forward();
    ASSERT_FALSE(refused);
    EXPECT_EQ(forward_error_kind_name(refused.error().kind), forward_error_kind_name(c.kind));
    EXPECT_EQ(refused.error().request_id, c.request_id);
    // One renewal and two posts: the second 401 ends the call instead of starting another renewal.
    EXPECT_EQ(service.count("POST", kRefresh), refreshes + 1);
    EXPECT_EQ(service.count("POST", kMcp), posts + 2);
  }
}

TEST_F(Forwarding, AFailedRenewalAfterA401EndsTheCallWithItsKind) {
  struct Case {
    StandInReply refresh;
    Kind kind;
  };
  // The answer to the renewal sets the kind. A refused refresh token means a new sign-in is
  // needed, while a 503 keeps the sign-in for a later try.
  Case cases[] = {
      {StandInReply::json(401, {{"error", "revoked"}}), Kind::AuthenticationRequired},
      {StandInReply::json(503, {{"error", "later"}}), Kind::ServiceUnavailable},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(forward_error_kind_name(c.kind));
    session = build(stored);  // a fresh session: no cool-down from the last case
    const auto posts = service.count("POST", kMcp);
    service.script("POST", kRefresh, std::move(c.refresh));
    service.script("POST", kMcp, StandInReply::json(401, {{"error", "expired"}}));
    auto refused = forward();
    ASSERT_FALSE(refused);
    EXPECT_EQ(forward_error_kind_name(refused.error().kind), forward_error_kind_name(c.kind));
    EXPECT_FALSE(refused.error().request_id);
    // After a failed renewal the post is not repeated, since it could only carry the token that
    // was already refused.
    EXPECT_EQ(service.count("POST", kMcp), posts + 1);
  }
}

TEST_F(Forwarding, A428UnlocksThroughTheAccountBeforeTheNextPost) {
  service.script("POST", kMcp, passphrase_required());
  service.script("POST", kMcp, StandInReply::text(200, "{}"));
  service.set_default("POST", kUnlock, StandInReply::empty(200));
  auto sent = forward();
  ASSERT_TRUE(sent) << kind_of(sent);

  auto all = service.requests();
  ASSERT_EQ(all.size(), 3u);
  // The unlock comes between the two posts; the refused post is sent again only after it.
  EXPECT_EQ((Names{all[0].path, all[1].path, all[2].path}), (Names{kMcp, kUnlock, kMcp}));
  const RecordedRequest& unlock = all[1];
  EXPECT_EQ(unlock.target, kUnlock);
  // The unlock has no body and so no content type. Both secrets travel as sealed envelopes in
  // headers.
  EXPECT_EQ(ours(unlock), concat({{"authorization", "x-velmor-target-vault-id"},
                                  kProof,
                                  {"x-velmor-account-key-envelope", "x-velmor-vault-passphrase"}}));
  EXPECT_EQ(unlock.header("authorization"), bearer());
  EXPECT_EQ(unlock.header("X-Velmor-Target-Vault-ID"), kSessionVault);
  EXPECT_TRUE(unlock.body.empty());
  EXPECT_TRUE(testing::proof_verifies(unlock, identity.installation.public_key, identity.sid));

  // An envelope opens for one account, vault, installation and request label. For the unlock that
  // label is the method with the path.
  const testing::EnvelopeExpectation bound{identity.sub, kSessionVault,
                                           identity.installation.install_id, kUnlockLabel};
  auto account_key = testing::open_passphrase_envelope_for_tests(
      *unlock.header("X-Velmor-Account-Key-Envelope"), bound);
  auto passphrase = testing::open_passphrase_envelope_for_tests(
      *unlock.header("X-Velmor-Vault-Passphrase"), bound);
  ASSERT_TRUE(account_key) << account_key.error();
  ASSERT_TRUE(passphrase) << passphrase.error();
  auto text = [](const SecretBytes& b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  };
  EXPECT_EQ(text(account_key->secret), kAuthSecret);
  EXPECT_EQ(text(passphrase->secret), "pp-default");
  EXPECT_EQ(account_key->created, passphrase->created) << "one timestamp per post";
  EXPECT_FALSE(all[2].header("X-Velmor-Vault-Passphrase")) << "unlocked: no passphrase needed";
}

TEST_F(Forwarding, A404UnlockFallsBackToThePassphraseTheSessionWasBuiltWith) {
  // Vault repair hands the bridge a record whose passphrase for V2 sits only in its map; the
  // stored sign-in does not hold it.
  StoredCredentials repaired = stored.clone();
  // Only the clone gets this entry, and it is built without being saved. The passphrase for the
  // other vault can thus come from nowhere but the session.
  repaired.vault_passphrases.emplace(SecretString(kOtherVault), SecretString("pp-v2"));
  session = build(repaired);
  service.script("POST", kMcp, passphrase_required());
  service.script("POST", kMcp, StandInReply::text(200, "{}"));
  // A 404 says that the account cannot unlock this vault. It does not end the call; the next post
  // carries the passphrase itself.
  service.set_default("POST", kUnlock, StandInReply::json(404, {{"error", "no account key"}}));
  auto sent = forward(kOtherVault);
  ASSERT_TRUE(sent) << kind_of(sent);

  auto all = service.requests();
  ASSERT_EQ(all.size(), 3u);
  // The unlock already offers the vault's own passphrase, pp-v2, and not the default pp-default.
  auto on_unlock = testing::open_envelope_header(
      all[1], "X-Velmor-Vault-Passphrase",
      {identity.sub, kOtherVault, identity.installation.install_id, kUnlockLabel});
  ASSERT_TRUE(on_unlock) << on_unlock.error();
  EXPECT_EQ(*on_unlock, "pp-v2");

  const RecordedRequest& post = all[2];
  // The passphrase header stands between the content type and the app id.
  EXPECT_EQ(ours(post), concat({{"authorization", "x-velmor-target-vault-id"},
                                kProof,
                                {"x-velmor-client-correlation-id", "content-type",
                                 "x-velmor-vault-passphrase", "x-velmor-mcp-app-id"}}));
  // On an MCP post the envelope is bound to the whole target with its query, not to method and
  // path as on the unlock.
  auto on_post = testing::open_envelope_header(
      post, "X-Velmor-Vault-Passphrase",
      {identity.sub, kOtherVault, identity.installation.install_id, post.target});
  ASSERT_TRUE(on_post) << on_post.error();
  EXPECT_EQ(*on_post, "pp-v2");
  EXPECT_TRUE(testing::proof_verifies(post, identity.installation.public_key, identity.sid));
}

TEST_F(Forwarding, WithoutAPassphraseAnywhereTheCallEndsAfterOnePost) {
  struct Case {
    const char* name;
    const char* auth_secret;
    std::size_t unlocks;
  };
  // With no account secret there is nothing to unlock with, so no unlock is sent. With one, a
  // single unlock is tried and answered 404. Neither way leaves a passphrase for another post.
  const Case cases[] = {{"no account auth secret: no unlock post", "", 0},
                        {"the account cannot unlock it", kAuthSecret, 1}};
  service.set_default("POST", kUnlock, StandInReply::json(404, {{"error", "no account key"}}));
  service.set_default("POST", kMcp, passphrase_required());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stored.account_auth_secret = SecretString(c.auth_secret);
    // save_and_build then empties it in the session and in the stored record, so that neither can
    // supply it.
    stored.vault_passphrase = SecretString();
    save_and_build();
    const auto posts = service.count("POST", kMcp);
    const auto unlocks = service.count("POST", kUnlock);
    auto refused = forward();
    ASSERT_FALSE(refused);
    EXPECT_EQ(kind_of(refused), "PassphraseRequired");
    EXPECT_FALSE(refused.error().request_id);
    // A second post would meet the same locked vault, so the first one must stay the only one.
    EXPECT_EQ(service.count("POST", kMcp), posts + 1);
    EXPECT_EQ(service.count("POST", kUnlock), unlocks + c.unlocks);
  }
}

TEST_F(Forwarding, TheAccountUnlockStepsFailuresEndTheCallWithTheirKinds) {
  struct Case {
    const char* name;
    // Running after the build matters: the session stays usable and only the stored record
    // changes, which the unlock step reads again for itself.
    std::function<void()> arrange;    // after the session was built from the stored sign-in
    std::vector<StandInReply> posts;  // the MCP replies in turn, the last one a 428
    std::optional<StandInReply> unlock;
    std::size_t unlocks;  // account-unlock posts sent
    Kind kind;
    std::optional<std::string> request_id;
    bool may_have_run = false;
  };
  // The order of the cases counts. Each round saves the sign-in anew and so repairs what the one
  // before did to the record, except for the sign-out at the end.
  std::vector<Case> cases;
  cases.push_back({"stored sign-in unreadable",
                   [this] {
                     testing::write_file(home.program_dir() / "client_credentials.json",
                                         "not a record");
                   },
                   {},
                   std::nullopt,
                   0,
                   Kind::Internal,
                   std::nullopt});
  cases.push_back({"stored sign-in of another account: nothing sealed, nothing sent",
                   [this] {
                     // This sign-in is complete and names the same service; only its account
                     // differs. The call has to notice that before it seals a secret for the wrong
                     // account.
                     testing::TestSession other;
                     other.sub = "usr_another_account";
                     StoredCredentials record = other.credentials(service.url());
                     record.account_auth_secret = SecretString(kAuthSecret);
                     ASSERT_TRUE(save_stored_credentials(record));
                   },
                   {},
                   std::nullopt,
                   0,
                   Kind::AuthenticationRequired,
                   std::nullopt});
  // The MCP post after the 428 was refused: an unlock that fails by transport or a 5xx leaves a
  // request that was not carried out.
  cases.push_back({"unlock post without an answer",
                   nullptr,
                   {},
                   StandInReply::close_without_reply(),
                   1,
                   Kind::ServiceUnavailable,
                   std::nullopt});
  // Unlike an MCP post, an unlock that gets a 500 is not retried: one unlock is sent and the call
  // ends with the request id of that reply.
  cases.push_back({"unlock post answered 500",
                   nullptr,
                   {},
                   StandInReply::json(500, {{"error", "boom"}, {"request_id", "u1"}}),
                   1,
                   Kind::ServiceUnavailable,
                   "u1"});
  cases.push_back({"unlock post refused",
                   nullptr,
                   {},
                   StandInReply::json(403, {{"code", "ACCOUNT_SUSPENDED"}, {"request_id", "u2"}}),
                   1,
                   Kind::AccountSuspended,
                   "u2"});
  // The 502 leaves open whether the service carried the request out. The 428 that follows speaks
  // only for the second post, so may_have_run has to stay true to the end of the call.
  cases.push_back({"an earlier post may have run",
                   nullptr,
                   {StandInReply::json(502, {{"error", "bad gateway"}})},
                   StandInReply::json(500, {{"error", "boom"}}),
                   1,
                   Kind::ServiceUnavailable,
                   std::nullopt,
                   true});
  // Last: the sign-out marker hides every later save.
  cases.push_back({"stored sign-in gone",
                   [] { ASSERT_TRUE(mark_signed_out()); },
                   {},
                   std::nullopt,
                   0,
                   Kind::Internal,
                   std::nullopt});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    save_and_build();
    if (c.arrange) c.arrange();
    const auto posts = service.count("POST", kMcp);
    const auto unlocks = service.count("POST", kUnlock);
    for (auto& reply : c.posts) service.script("POST", kMcp, std::move(reply));
    // Queued after the case's own replies, so the 428 answers the last post.
    service.script("POST", kMcp, passphrase_required());
    if (c.unlock) service.script("POST", kUnlock, std::move(*c.unlock));
    auto refused = forward();
    ASSERT_FALSE(refused);
    EXPECT_EQ(kind_of(refused), forward_error_kind_name(c.kind));
    EXPECT_EQ(refused.error().request_id, c.request_id);
    EXPECT_EQ(refused.error().may_have_run, c.may_have_run);
    // The sum is the case's own replies plus the 428: one post in most cases, two where a 502 came
    // first.
    EXPECT_EQ(service.count("POST", kMcp), posts + c.posts.size() + 1) << "never posted again";
    EXPECT_EQ(service.count("POST", kUnlock), unlocks + c.unlocks);
  }
}

TEST_F(Forwarding, AReplyTooLargeToPassOnIsFinalAndNeverPostedAgain) {
  constexpr std::size_t kLimit = 64 * 1024;
  // Two quotes around 65534 letters make exactly 65536 bytes, the limit. The blank added in later
  // cases makes it 65537.
  const std::string at_limit = "\"" + std::string(kLimit - 2, 'a') + "\"";
  struct Case {
    const char* name;
    std::size_t client_limit;  // the HTTP client's own body limit
    StandInReply reply;
    bool passed_on;
  };
  // Two limits apply, the HTTP client's and the caller's, and either one can refuse a reply. The
  // decoded case fits on the wire with 32769 bytes, but each E9 becomes two bytes of UTF-8, and
  // the resulting 65538 exceed 65536. So the size that counts is the one after decoding.
  Case cases[] = {
      {"at the limit", kLimit, StandInReply::text(200, at_limit, "application/json"), true},
      {"over the client's limit", kLimit,
       StandInReply::text(200, at_limit + " ", "application/json"), false},
      {"over the caller's limit only", 64u * 1024u * 1024u,
       StandInReply::text(200, at_limit + " ", "application/json"), false},
      {"longer once decoded", kLimit,
       StandInReply::text(200, std::string(kLimit / 2 + 1, '\xE9'),
                          "text/plain; charset=ISO-8859-1"),
       false},
      {"an error reply too", kLimit,
       StandInReply::text(500, std::string(kLimit + 1, 'e'), "text/plain"), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientOptions options;
    options.max_body_bytes = c.client_limit;
    client = HttpClient(options);
    ForwardLimits limits;
    limits.max_reply_bytes = kLimit;
    const auto posts = service.count("POST", kMcp);
    service.script("POST", kMcp, std::move(c.reply));
    auto sent = forward(kSessionVault, op_ending(0x42), "route_app", limits);
    // Even the 500, which would otherwise be retried, is posted once. The service may already have
    // done the work, and another post would probably bring the same oversized reply.
    EXPECT_EQ(service.count("POST", kMcp), posts + 1);
    if (c.passed_on) {
      ASSERT_TRUE(sent) << kind_of(sent);
      EXPECT_EQ(sent->body->size(), kLimit);
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(kind_of(sent), "Internal");
      EXPECT_FALSE(sent.error().request_id);
    }
  }
}

TEST_F(Forwarding, A428ThatIsNotTheExactCodeOrComesAgainIsClassified) {
  service.set_default("POST", kUnlock, StandInReply::empty(200));
  struct Case {
    const char* name;
    std::vector<std::string> bodies;  // the 428 replies in turn
  };
  // In the first case the JSON is valid, but the code is not in the exact form that starts an
  // unlock. In the second the unlock has been used already. Both replies are then classified; this
  // code names no kind of its own there, so the 428 ends as Internal.
  const Case cases[] = {
      {"space around the colon", {R"({"code" : "PASSPHRASE_REQUIRED","request_id":"r1"})"}},
      {"second 428",
       {R"({"code":"PASSPHRASE_REQUIRED"})",
        R"({"code":"PASSPHRASE_REQUIRED","request_id":"r1"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto posts = service.count("POST", kMcp);
    for (const auto& body : c.bodies) {
      service.script("POST", kMcp, StandInReply::text(428, body, "application/json"));
    }
    auto refused = forward();
    ASSERT_FALSE(refused);
    EXPECT_EQ(kind_of(refused), "Internal");
    // The id comes from the reply that ended the call; in the second case the first 428 carries
    // none.
    EXPECT_EQ(refused.error().request_id, "r1");
    EXPECT_EQ(service.count("POST", kMcp), posts + c.bodies.size());
  }
}

TEST_F(Forwarding, OnceRequestedTheUnlockPrecedesEveryLaterPost) {
  answer_renewals();
  service.set_default("POST", kUnlock, StandInReply::empty(200));
  service.script("POST", kMcp, passphrase_required());
  service.script("POST", kMcp, StandInReply::json(502, {{"error", "bad gateway"}}));
  service.script("POST", kMcp, StandInReply::json(401, {{"error", "expired"}}));
  service.script("POST", kMcp, StandInReply::text(200, "{}"));
  auto sent = forward();
  ASSERT_TRUE(sent) << kind_of(sent);
  Names paths;
  for (const auto& r : service.requests()) paths.push_back(r.path);
  // Four posts, three unlocks and one renewal. After the first 428 each attempt unlocks again,
  // whether a 502 or a 401 caused it, and after the 401 the renewal comes first so that the unlock
  // carries the new token.
  EXPECT_EQ(paths, (Names{kMcp, kUnlock, kMcp, kUnlock, kMcp, kRefresh, kUnlock, kMcp}));
}

TEST_F(Forwarding, ThirtyQueueWaitsThenTheSharedRetriesNeverMoreThan36Posts) {
  answer_renewals();
  service.set_default("POST", kUnlock, StandInReply::empty(200));
  service.script("POST", kMcp, passphrase_required());
  service.script("POST", kMcp, StandInReply::json(401, {{"error", "expired"}}));
  // With the 428 and the 401 this scripts 36 replies: one post each for those two, 30 queue waits,
  // 3 retries and the last post, whose queued reply ends the call.
  for (int i = 0; i < 34; ++i) service.script("POST", kMcp, queued());
  // A 37th post would get this 200 and turn the call into a success, so a limit that is too high
  // fails the test.
  service.set_default("POST", kMcp, StandInReply::text(200, "{}"));

  // The last byte 0x00 gives the shortest queue wait, 1000 ms. The thirty waits still make this
  // test run for more than half a minute.
  auto refused = forward(kSessionVault, op_ending(0x00));
  ASSERT_FALSE(refused);
  EXPECT_EQ(kind_of(refused), "Interrupted") << "a queued 503 past its waits is a 503";

  auto posts = service.requests_to("POST", kMcp);
  auto unlocks = service.requests_to("POST", kUnlock);
  ASSERT_EQ(posts.size(), 36u);
  ASSERT_EQ(unlocks.size(), 35u) << "every post after the 428 follows an unlock";
  // posts[2..31] were queued and waited 1000 ms each before the next attempt's unlock.
  for (std::size_t i = 2; i < 32; ++i) {
    // unlocks[i] is the first request after the queued posts[i], because each new attempt starts
    // with its unlock. The gap between the two is thus the wait itself.
    EXPECT_TRUE(waited(posts[i], unlocks[i], 1000)) << "queued post " << i;
  }
  // With the queue waits used up, the same queued reply falls under the retries and their delays
  // of 250, 500 and 1000 ms.
  EXPECT_TRUE(waited(posts[32], unlocks[32], 250));
  EXPECT_TRUE(waited(posts[33], unlocks[33], 500));
  EXPECT_TRUE(waited(posts[34], unlocks[34], 1000));
}

TEST_F(Forwarding, TheQueueWaitFollowsTheLastByteOfTheOperationId) {
  service.script("POST", kMcp, queued());
  service.script("POST", kMcp, StandInReply::text(200, "{}"));
  auto sent = forward(kSessionVault, op_ending(0xff));
  ASSERT_TRUE(sent) << kind_of(sent);
  auto posts = service.requests_to("POST", kMcp);
  ASSERT_EQ(posts.size(), 2u);
  // 0xff is 255, and 1000 + 4 * 255 = 2020 ms.
  EXPECT_TRUE(waited(posts[0], posts[1], 2020));
}

TEST_F(Forwarding, TransportFailuresUnreadableRepliesAnd5xxShareThreeRetries) {
  // Four different failures use up one shared count: no reply, a 200 whose body breaks off, a 502
  // and a reset. With a count for each sort, a fifth post would reach the default 200 and the call
  // would succeed.
  service.script("POST", kMcp, StandInReply::close_without_reply());
  service.script("POST", kMcp, StandInReply::text(200, std::string(2000, 'x')).cut_mid_body());
  service.script("POST", kMcp, StandInReply::json(502, {{"error", "bad gateway"}}));
  service.script("POST", kMcp, StandInReply::reset_connection());
  service.set_default("POST", kMcp, StandInReply::text(200, "{}"));
  auto refused = forward();
  ASSERT_FALSE(refused);
  EXPECT_EQ(kind_of(refused), "Interrupted");
  EXPECT_FALSE(refused.error().request_id);
  auto posts = service.requests_to("POST", kMcp);
  ASSERT_EQ(posts.size(), 4u);
  // The delays grow with the shared count, not with the sort of failure.
  EXPECT_TRUE(waited(posts[0], posts[1], 250));
  EXPECT_TRUE(waited(posts[1], posts[2], 500));
  EXPECT_TRUE(waited(posts[2], posts[3], 1000));
}

TEST_F(Forwarding, StatusesAreRetriedOrClassifiedAsTheyCome) {
  struct Case {
    const char* name;
    StandInReply reply;
    std::size_t posts;
    Kind kind;
    std::optional<std::string> request_id;
  };
  // A 408 and a 5xx are retried, which makes 1 + 3 = 4 posts. A known code in the 500 does not
  // shorten that; it only sets the kind at the end. A 429 and a redirect end the call at the first
  // post.
  Case cases[] = {
      {"408 after three retries", StandInReply::json(408, {{"error", "late"}}), 4, Kind::Internal,
       std::nullopt},
      {"500 naming INVALID_REQUEST",
       StandInReply::json(500, {{"code", "INVALID_REQUEST"}, {"request_id", "r5"}}), 4,
       Kind::InvalidRequest, "r5"},
      {"429 at once", StandInReply::json(429, {{"error", "slow"}}), 1, Kind::Busy, std::nullopt},
      {"a redirect is not followed", StandInReply::empty(307).header("Location", "/elsewhere"), 1,
       Kind::Internal, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto posts = service.count("POST", kMcp);
    // Set as the default and not scripted, so every retry in the case gets the same reply.
    service.set_default("POST", kMcp, std::move(c.reply));
    auto refused = forward();
    ASSERT_FALSE(refused);
    EXPECT_EQ(forward_error_kind_name(refused.error().kind), forward_error_kind_name(c.kind));
    EXPECT_EQ(refused.error().request_id, c.request_id);
    EXPECT_EQ(service.count("POST", kMcp), posts + c.posts);
  }
  EXPECT_EQ(service.count("POST", "/elsewhere"), 0u);
}

TEST_F(Forwarding, ARefusedConnectionIsServiceUnavailableAfterFourAttempts) {
  // Nobody listens on this port, so each attempt fails before a request is sent. That gives
  // ServiceUnavailable, where failures after sending gave Interrupted above.
  session->gateway_url = "http://127.0.0.1:" + std::to_string(closed_port());
  const auto started = std::chrono::steady_clock::now();
  auto refused = forward();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(refused);
  EXPECT_EQ(kind_of(refused), "ServiceUnavailable");
  // 250 + 500 + 1000 = 1750 ms is the least that three retries can take. The upper bound leaves
  // room for the attempts but not for much longer delays.
  EXPECT_GE(took, 1750ms) << "three retries after 250, 500 and 1000 ms";
  EXPECT_LT(took, 4s);
}

TEST_F(Forwarding, AStallCutByTheRequestTimeOutIsTimedOut) {
  service.set_default("POST", kMcp, StandInReply::text(200, "{}").held());
  ForwardLimits quick;
  // Applies to each attempt and not to the whole call: four attempts of 200 ms and 1750 ms of
  // delays take about 2.5 seconds.
  quick.request = 200ms;
  auto refused = forward(kSessionVault, op_ending(0x42), "route_app", quick);
  ASSERT_FALSE(refused);
  EXPECT_EQ(kind_of(refused), "TimedOut");
  EXPECT_EQ(service.count("POST", kMcp), 4u);
  // The service still holds the replies nobody waits for any more; they are let go before the
  // fixture is taken down.
  service.release_held();
}

TEST_F(Forwarding, ADueTokenIsRenewedBeforeTheFirstPostAndAFailedRenewalLetsItGo) {
  struct Case {
    const char* name;
    bool renewal_works;
  };
  const Case cases[] = {{"renewed", true}, {"renewal failed", false}};
  service.set_default("POST", kMcp, StandInReply::text(200, "{}"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An hour-long token issued 55 minutes ago is due (renewal 15 minutes before expiry).
    stored.access_token =
        SecretString(testing::make_session_token(identity.sub, identity.sid, 1h, 55min));
    save_and_build();
    // Kept before the call, since a renewal that works replaces the token in the session.
    const std::string due = bearer();
    if (c.renewal_works) {
      answer_renewals();
    } else {
      service.set_default("POST", kRefresh, StandInReply::json(503, {{"error", "later"}}));
    }
    const auto before = service.requests().size();
    auto sent = forward();
    ASSERT_TRUE(sent) << kind_of(sent);
    auto all = service.requests();
    // Both cases send one renewal and one post. After a failed renewal the old token is still
    // used, as it has five minutes left.
    ASSERT_EQ(all.size(), before + 2);
    EXPECT_EQ(all[before].path, kRefresh);
    EXPECT_EQ(all[before + 1].path, kMcp);
    // Compares two truth values: the header must have changed exactly when the renewal worked.
    EXPECT_EQ(all[before + 1].header("authorization") != due, c.renewal_works);
  }
}

TEST_F(Forwarding, ATokenNotYetDueOrOfUnknownRenewalTimeIsNotRenewedAhead) {
  answer_renewals();
  service.set_default("POST", kMcp, StandInReply::text(200, "{}"));
  ASSERT_TRUE(forward());
  // Read as a moment, 0 would lie far in the past and make the token due at once. No renewal may
  // come from it.
  session->state->secrets.renewal_time = 0;  // unknown: left to the renewal after a 401
  ASSERT_TRUE(forward());
  EXPECT_EQ(service.count("POST", kRefresh), 0u);
}

TEST_F(Forwarding, CancellingEndsTheCallWhereItWaits) {
  // In a queue wait (cancelled well inside its 1264 ms): no later post.
  service.script("POST", kMcp, queued());
  // The wait for 0x42 is 1000 + 4 * 66 = 1264 ms. Cancelled after about 300 ms it would have some
  // 960 ms left, so ending within 500 ms shows that the wait was cut and not sat out.
  EXPECT_LT(forward_cancelled_once(1, 300ms), 500ms);
  // Sleeps longer than the whole wait, so a post still pending from it would arrive before the
  // count below.
  std::this_thread::sleep_for(1500ms);  // past the queue wait of 1264 ms
  EXPECT_EQ(service.requests().size(), 1u);

  // With the post in flight: its connection is closed, no later post.
  service.script("POST", kMcp, StandInReply::text(200, "{}").held());
  // Two in all: the queued post from before and this one, whose reply is held back so that the
  // cancel finds it in flight.
  EXPECT_LT(forward_cancelled_once(2), 500ms);
  // Requests are numbered from 0, so 1 is the held post.
  EXPECT_TRUE(service.wait_for_client_close(1, 1s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(service.requests().size(), 2u);

  // In the renewal after a 401: the refresh request's connection is closed and both renewal
  // locks are free again.
  service.script("POST", kMcp, StandInReply::json(401, {{"error", "expired"}}));
  service.script("POST", kRefresh, StandInReply::json(200, identity.token_reply()).held());
  // Four in all: the two from before, the post answered 401 and the refresh, whose reply is held.
  EXPECT_LT(forward_cancelled_once(4), 500ms);
  auto all = service.requests();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3].path, kRefresh);
  EXPECT_TRUE(service.wait_for_client_close(3, 1s));
  bool free = false;
  // The locks may come free a moment after the call has returned, so they are tried again for up
  // to a second.
  for (auto deadline = std::chrono::steady_clock::now() + 1s;
       !free && std::chrono::steady_clock::now() < deadline;) {
    // Tries the lock inside the process first, and the one between processes only if that is free.
    // Both are temporaries that end with this statement, so the check itself leaves neither of
    // them held.
    free = session->state->renewal_lock.try_lock().owns_lock() &&
           acquire_session_refresh_lock({}, 0ms).ok();
    if (!free) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(free);
  std::this_thread::sleep_for(300ms);
  // Neither the refresh nor the post may be sent again after the cancel.
  EXPECT_EQ(service.requests().size(), 4u);
  service.release_held();
}

}  // namespace
}  // namespace velmor

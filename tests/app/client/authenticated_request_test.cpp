// Authenticated requests against the service stand-in over real HTTP on loopback.

#include "velmor/app/client/authenticated_request.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "fixtures/request_fixture.hpp"
#include "velmor/app/client/service_http_client.hpp"
#include "velmor/core/constants.hpp"
#include "velmor/core/crypto/sha256.hpp"
#include "velmor/core/service/service_endpoints.hpp"
#include "velmor/core/session/session_refresh_lock.hpp"
#include "velmor/testing/scoped_env.hpp"

namespace velmor::app {
namespace {

using ::testing::HasSubstr;
using testing::RecordedRequest;
using testing::StandInReply;
using ::testing::StartsWith;

constexpr const char* kSignInAgain =
    "Your account could not be verified. Sign in again to continue.";
constexpr const char* kBusyPrefix =
    "Velmor is busy and asked this app to wait; it will retry automatically [retry_after: ";

// The names of `wanted` must appear in this relative order among the request's headers.
std::vector<std::string> in_sent_order(const RecordedRequest& r,
                                       const std::vector<std::string>& wanted) {
  // Filtering keeps the request's own order and its repeats, so a comparison with `wanted` fails
  // for a missing, doubled or moved header and ignores the others. Names are compared exactly,
  // which is why the lists are in lower case.
  std::vector<std::string> seen;
  for (const auto& name : r.header_names()) {
    if (std::find(wanted.begin(), wanted.end(), name) != wanted.end()) seen.push_back(name);
  }
  return seen;
}

// The order matters: tests compare it with the order sent, and the renewal test skips the first
// element because a renewal carries no bearer.
const std::vector<std::string> kAuthHeaders = {"authorization", "x-velmor-install-id",
                                               "x-velmor-proof-timestamp", "x-velmor-proof-nonce",
                                               "x-velmor-proof-signature"};

using AuthenticatedRequestTest = SignedInTest;

TEST_F(AuthenticatedRequestTest, GetCarriesBearerAndProofSignedOverPathWithQuery) {
  const std::string path = "/api/v1/releases/active?target=linux-x86_64";
  // Replies are chosen by the path without its query, while the recorded `target` keeps the query.
  service.set_default("GET", "/api/v1/releases/active", StandInReply::json(200, {{"v", 1}}));

  // Two identical requests, so that the nonces can be compared below: a proof is made for each
  // request and not reused.
  auto first = authenticated_get_json(credentials, path);
  auto second = authenticated_get_json(credentials, path);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*first, nlohmann::json({{"v", 1}}));

  auto sent = service.requests_to("GET", "/api/v1/releases/active");
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.target, path);
    EXPECT_EQ(in_sent_order(r, kAuthHeaders), kAuthHeaders);
    EXPECT_EQ(bearer_of(r), "Bearer " + std::string(credentials.access_token.view()));
    EXPECT_TRUE(testing::proof_verifies(r, session.installation.public_key, session.sid));
    // A GET has no body, so it names no content type.
    EXPECT_FALSE(r.header("content-type"));
  }
  EXPECT_NE(sent[0].header("X-Velmor-Proof-Nonce"), sent[1].header("X-Velmor-Proof-Nonce"));
  // A proof over the path without its query does not verify.
  EXPECT_FALSE(testing::proof_verifies(sent[0], session.installation.public_key, session.sid,
                                       "/api/v1/releases/active"));
}

TEST_F(AuthenticatedRequestTest, PostSendsCompactSortedBodyAndReadsBlankReplyAsEmptyObject) {
  // Two kinds of blank reply, one of white space and one with no bytes, must both read as an empty
  // object.
  service.script("POST", "/api/v1/thing", StandInReply::text(200, " \n\t", "application/json"));
  service.script("POST", "/api/v1/thing", StandInReply::empty(200));
  nlohmann::json body = {{"zeta", 1}, {"alpha", {{"y", true}, {"b", "ünïcode"}}}, {"m", nullptr}};

  for (int i = 0; i < 2; ++i) {
    auto reply = authenticated_post_json(credentials, "/api/v1/thing", body);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(*reply, nlohmann::json::object());
  }
  auto sent = service.requests_to("POST", "/api/v1/thing");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, R"({"alpha":{"b":"ünïcode","y":true},"m":null,"zeta":1})");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  std::vector<std::string> with_type = kAuthHeaders;
  with_type.push_back("content-type");
  EXPECT_EQ(in_sent_order(sent[0], with_type), with_type);
  // The proof is checked against the recorded request, so the bytes that were signed have to be
  // the bytes that were sent.
  EXPECT_TRUE(testing::proof_verifies(sent[0], session.installation.public_key, session.sid));
}

TEST_F(AuthenticatedRequestTest, ReplyBodyMustBeJsonUtf8AndAtMostTenMebibytes) {
  const std::size_t limit = kMaxReplyBodyBytes;
  // The quotes count too: limit - 2 letters and 2 quotes make exactly the limit, while limit - 1
  // letters make one byte more.
  std::string just_fits = "\"" + std::string(limit - 2, 'a') + "\"";
  std::string too_long = "\"" + std::string(limit - 1, 'a') + "\"";
  service.script("GET", "/api/v1/big", StandInReply::text(200, just_fits, "application/json"));
  service.script("GET", "/api/v1/big", StandInReply::text(200, too_long, "application/json"));
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is "(" and cannot continue it.
  service.script("GET", "/api/v1/big", StandInReply::text(200, "\"\xc3\x28\"", "application/json"));
  service.script("GET", "/api/v1/big", StandInReply::empty(200));
  // The newline puts the bad token on the second line, so the reported position has to count lines
  // and not just bytes.
  service.script("GET", "/api/v1/big", StandInReply::text(200, "{\"a\":\n tru}"));

  auto fits = authenticated_get_json(credentials, "/api/v1/big");
  ASSERT_TRUE(fits.ok()) << fits.error().message();
  EXPECT_EQ(fits->get_ref<const std::string&>().size(), limit - 2);

  auto longer = authenticated_get_json(credentials, "/api/v1/big");
  ASSERT_FALSE(longer.ok());
  // Too long a body is reported like a failed transfer, with the URL in front, and not as a JSON
  // error.
  EXPECT_THAT(longer.error().message(), StartsWith(service.url() + "/api/v1/big: "));

  auto invalid = authenticated_get_json(credentials, "/api/v1/big");
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().message(), "reply body is not valid UTF-8");

  // For a GET an empty body is an error, whereas a POST reads it as an empty object.
  auto empty = authenticated_get_json(credentials, "/api/v1/big");
  ASSERT_FALSE(empty.ok());
  EXPECT_THAT(empty.error().message(), HasSubstr("at line 1 column 1"));

  auto broken = authenticated_get_json(credentials, "/api/v1/big");
  ASSERT_FALSE(broken.ok());
  EXPECT_THAT(broken.error().message(), HasSubstr(" at line 2 column "));
  // The position is reported but not the text found there, which keeps reply content out of error
  // messages.
  EXPECT_THAT(broken.error().message(), ::testing::Not(HasSubstr("tru")));
}

TEST_F(AuthenticatedRequestTest, UnauthorizedRenewsOnceAndRepeatsWithTheNewToken) {
  // The refresh token names its own family, so the renewal proof must use it.
  credentials.refresh_token =
      SecretString(testing::make_session_token(session.sub, "sid_refresh_family"));
  // The changed token goes into the store as well, so that memory and store agree when the renewal
  // starts.
  ASSERT_TRUE(save_stored_credentials(credentials));
  service.script("GET", "/api/v1/me", StandInReply::json(401, {{"code", "TOKEN_EXPIRED"}}));
  service.script("GET", "/api/v1/me", StandInReply::json(200, {{"email", "x"}}));
  // Kept in a variable because the repeated request and the stored credentials are compared with
  // these exact tokens below.
  auto renewal = session.token_reply();
  service.script("POST", "/api/v1/auth/refresh", StandInReply::json(200, renewal));

  auto reply = authenticated_get_json(credentials, "/api/v1/me");
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ((*reply)["email"], "x");

  auto refreshes = service.requests_to("POST", "/api/v1/auth/refresh");
  ASSERT_EQ(refreshes.size(), 1u);
  const auto& refresh = refreshes[0];
  std::string token(credentials.refresh_token.view());
  // The request id is a hash of label, installation id and refresh token, separated by NUL bytes.
  // It depends on nothing random, so repeating the renewal of the same token gives the same id.
  std::string id_input = std::string(constants::kRefreshRequestLabel) + '\0' +
                         std::string(credentials.install_id.view()) + '\0' + token;
  // Compared as text because the order is fixed and not alphabetical: `refresh_token` comes before
  // `refresh_request_id`, unlike in the sorted bodies of other requests.
  EXPECT_EQ(refresh.body, "{\"refresh_token\":\"" + token + "\",\"refresh_request_id\":\"" +
                              sha256_hex(id_input) + "\"}");
  EXPECT_FALSE(refresh.header("authorization"));
  // Starts at the second name, which leaves out the bearer; the content type again follows the
  // proof headers.
  std::vector<std::string> proof_then_type(kAuthHeaders.begin() + 1, kAuthHeaders.end());
  proof_then_type.push_back("content-type");
  EXPECT_EQ(in_sent_order(refresh, proof_then_type), proof_then_type);
  EXPECT_TRUE(
      testing::proof_verifies(refresh, session.installation.public_key, "sid_refresh_family"));

  auto gets = service.requests_to("GET", "/api/v1/me");
  ASSERT_EQ(gets.size(), 2u);
  // The repeat must carry the new bearer and a new proof; sending the first request again
  // unchanged would only meet the same 401.
  EXPECT_EQ(bearer_of(gets[1]), "Bearer " + renewal["access_token"].get<std::string>());
  EXPECT_TRUE(testing::proof_verifies(gets[1], session.installation.public_key, session.sid));
  EXPECT_NE(gets[0].header("X-Velmor-Proof-Nonce"), gets[1].header("X-Velmor-Proof-Nonce"));

  auto now_stored = stored();
  // Both tokens have to be saved together: a new access token beside the old refresh token would
  // break the next renewal.
  EXPECT_EQ(now_stored.access_token.view(), renewal["access_token"].get<std::string>());
  EXPECT_EQ(now_stored.refresh_token.view(), renewal["refresh_token"].get<std::string>());
}

TEST_F(AuthenticatedRequestTest, SecondUnauthorizedIsNotRenewedAgain) {
  service.set_default("POST", "/api/v1/thing", StandInReply::json(401, {{"error", "expired"}}));
  // The renewal itself succeeds, so the sign-in text below comes from the second 401 and not from
  // a failed renewal.
  renew_with_fresh_pairs();
  auto reply = authenticated_post_json(credentials, "/api/v1/thing", {{"pin", "1234"}});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message(), kSignInAgain);
  EXPECT_EQ(service.count("POST", "/api/v1/auth/refresh"), 1u);
  auto posts = service.requests_to("POST", "/api/v1/thing");
  ASSERT_EQ(posts.size(), 2u);
  // The repeated POST has the same body, so nothing of the command is lost or changed by the
  // renewal.
  EXPECT_EQ(posts[1].body, posts[0].body);
}

TEST_F(AuthenticatedRequestTest, ConcurrentUnauthorizedRepliesRenewOnce) {
  const std::string old_bearer = "Bearer " + std::string(credentials.access_token.view());
  // The answer depends on the token and not on the order of arrival, so the test holds whichever
  // thread comes first.
  service.set_default("GET", "/api/v1/me", StandInReply::computed([&](const RecordedRequest& r) {
                        return bearer_of(r) == old_bearer ? StandInReply::json(401, {})
                                                          : StandInReply::json(200, {{"ok", 1}});
                      }));
  // The renewal answers only once both commands have met their 401.
  service.set_default("POST", "/api/v1/auth/refresh",
                      StandInReply::computed([&](const RecordedRequest&) {
                        // Blocks the renewal until two GETs have arrived. Without it one thread
                        // could finish its renewal before the other had even asked, and the two
                        // would not compete.
                        service.wait_for("GET", "/api/v1/me", 2);
                        return StandInReply::json(200, session.token_reply());
                      }));

  // Filled with an error first, so that a thread that stored no result would show up as a failure.
  JsonResult results[2] = {JsonResult(err(std::string("not run"))),
                           JsonResult(err(std::string("not run")))};
  // Each thread writes its own element, and both are joined before the results are read, so no
  // lock is needed.
  std::thread a([&] { results[0] = authenticated_get_json(credentials, "/api/v1/me"); });
  std::thread b([&] { results[1] = authenticated_get_json(credentials, "/api/v1/me"); });
  a.join();
  b.join();
  for (auto& r : results) EXPECT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(service.count("POST", "/api/v1/auth/refresh"), 1u);
  // Four GETs: two with the old token that got a 401 and two repeats with the new one. The thread
  // that did not renew took over the other's result.
  EXPECT_EQ(service.count("GET", "/api/v1/me"), 4u);
}

TEST_F(AuthenticatedRequestTest, TooManyRequestsClosesThePathUntilTheWaitIsOver) {
  service.script("GET", "/api/v1/messages",
                 StandInReply::json(429, {{"error", "slow down"}}).header("Retry-After", "120"));
  service.set_default("GET", "/api/v1/vaults",
                      StandInReply::json(503, {{"error", "busy"}}).header("Retry-After", "60"));

  auto limited = authenticated_get_json(credentials, "/api/v1/messages");
  ASSERT_FALSE(limited.ok());
  // The pattern accepts 120 to 144: the 120 s asked for, plus up to a fifth more (120 * 1.2 =
  // 144). The wait is not shortened.
  EXPECT_TRUE(std::regex_match(limited.error().message(),
                               std::regex(R"(slow down \[retry_after: 1([2-3][0-9]|4[0-4])\])")))
      << limited.error().message();
  auto remaining = process_cooldown_registry().cooldown_remaining("/api/v1/messages");
  ASSERT_TRUE(remaining);
  // Some time has passed since the reply, so a wait of exactly 120 s may already read slightly
  // less; one second of slack allows for that.
  EXPECT_GT(*remaining, std::chrono::seconds(119));
  EXPECT_LE(*remaining, std::chrono::seconds(144));

  auto refused = authenticated_get_json(credentials, "/api/v1/messages");
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(), StartsWith(kBusyPrefix));
  // The gate is kept by path and not by method, so the 429 for the GET stops the POST too.
  auto posted = authenticated_post_json(credentials, "/api/v1/messages", {{"a", 1}});
  ASSERT_FALSE(posted.ok());
  EXPECT_THAT(posted.error().message(), StartsWith(kBusyPrefix));
  // Only the request that got the 429 arrived; the two after it were refused before sending.
  EXPECT_EQ(service.requests().size(), 1u);

  // A 503 names a wait in its text but leaves the gate open; other paths were never closed.
  for (int i = 0; i < 2; ++i) {
    auto unavailable = authenticated_get_json(credentials, "/api/v1/vaults");
    ASSERT_FALSE(unavailable.ok());
    EXPECT_THAT(unavailable.error().message(),
                StartsWith("Server error (503): busy [retry_after: "));
  }
  // Both rounds reached the service, so the first 503 did not close the path.
  EXPECT_EQ(service.count("GET", "/api/v1/vaults"), 2u);
}

TEST(BusyGate, TextCarriesWholeRemainingSecondsAtLeastOne) {
  auto& registry = process_cooldown_registry();
  auto now = CooldownRegistry::Clock::now();
  // 42.7 s is cut down to whole seconds and gives 42, which holds as long as the check follows
  // within 700 ms. The 300 ms below would give 0 and are raised to 1, so the text does not ask for
  // a wait of nothing.
  registry.set_cooldown("/api/v1/busy-gate-a", std::chrono::milliseconds(42700), now);
  registry.set_cooldown("/api/v1/busy-gate-b", std::chrono::milliseconds(300), now);
  EXPECT_EQ(check_busy_gate("/api/v1/busy-gate-a"), std::string(kBusyPrefix) + "42]");
  EXPECT_EQ(check_busy_gate("/api/v1/busy-gate-b"), std::string(kBusyPrefix) + "1]");
  // A path with no wait gives no text, which means that the request may go out.
  EXPECT_EQ(check_busy_gate("/api/v1/busy-gate-c"), std::nullopt);
}

TEST_F(AuthenticatedRequestTest, SessionWithoutInstallationKeySendsNothing) {
  // One round lacks the installation id, the other the private key. A proof needs both, so either
  // gap ends in the same message for GET and POST.
  for (bool drop_id : {true, false}) {
    StoredCredentials old = credentials.clone();
    (drop_id ? old.install_id : old.install_private_key).clear();
    auto got = authenticated_get_json(old, "/api/v1/me");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "this session predates installation proof; sign in again");
    auto posted = authenticated_post_json(old, "/api/v1/me", nlohmann::json::object());
    ASSERT_FALSE(posted.ok());
    EXPECT_EQ(posted.error().message(), "this session predates installation proof; sign in again");
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST(ServiceRequestUrl, TrailingSlashesOfTheGatewayAreDropped) {
  // None, one and three slashes must all give the same URL, because the path brings its own
  // leading slash.
  for (const char* gateway :
       {"https://api.example.test", "https://api.example.test/", "https://api.example.test///"}) {
    EXPECT_EQ(service_request_url(gateway, "/api/v1/me"), "https://api.example.test/api/v1/me");
  }
  // Only the slashes at the end go; a path that belongs to the gateway, here /base, is kept.
  EXPECT_EQ(service_request_url("https://h.test/base/", "/health"), "https://h.test/base/health");
}

TEST(ServiceRedirects, OnlySameOriginOverHttpsOrLoopbackIsFollowed) {
  struct Row {
    const char* from;
    const char* to;
    bool allowed;
  };
  // An origin is scheme, host and port, with 443 implied for https, so an explicit :443 still
  // matches. Plain http passes on loopback only, and there the port must match as well; the last
  // row has equal origins and is refused for its scheme alone.
  const Row rows[] = {
      {"https://api.example.test/a", "https://api.example.test/b", true},
      {"https://api.example.test/a", "https://api.example.test:443/b", true},
      {"https://api.example.test/a", "http://api.example.test/b", false},
      {"https://api.example.test/a", "https://evil.example.test/b", false},
      {"https://api.example.test/a", "https://api.example.test:8443/b", false},
      {"http://127.0.0.1:4000/a", "http://127.0.0.1:4000/b", true},
      {"http://127.0.0.1:4000/a", "http://127.0.0.1:4001/b", false},
      {"http://api.example.test/a", "http://api.example.test/b", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(service_redirect_allowed(row.from, row.to), row.allowed)
        << row.from << " -> " << row.to;
  }
}

TEST_F(AuthenticatedRequestTest, CrossOriginRedirectOfAPostIsRefused) {
  testing::ServiceStandIn elsewhere;
  elsewhere.set_default("POST", "/steal", StandInReply::json(200, {}));
  // A 307 keeps method and body, so following it would hand the PIN to the other origin.
  service.script("POST", "/api/v1/auth/passcode",
                 StandInReply::empty(307).header("Location", elsewhere.url() + "/steal"));
  service.script("POST", "/api/v1/auth/passcode",
                 StandInReply::empty(307).header("Location", service.url() + "/api/v1/moved"));
  service.set_default("POST", "/api/v1/moved", StandInReply::json(200, {{"moved", true}}));

  auto refused = authenticated_post_json(credentials, "/api/v1/auth/passcode",
                                         {{"operation", "initialize"}, {"passcode", "4321"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(), StartsWith(service.url() + "/api/v1/auth/passcode: "));
  EXPECT_THAT(refused.error().message(), HasSubstr("redirect"));
  EXPECT_TRUE(elsewhere.requests().empty());

  // The same origin on loopback is followed, body and proof headers intact, bearer dropped.
  auto moved = authenticated_post_json(credentials, "/api/v1/auth/passcode",
                                       {{"operation", "initialize"}, {"passcode", "4321"}});
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  auto followed = service.requests_to("POST", "/api/v1/moved");
  ASSERT_EQ(followed.size(), 1u);
  EXPECT_EQ(followed[0].body, R"({"operation":"initialize","passcode":"4321"})");
  EXPECT_FALSE(followed[0].header("authorization"));
}

TEST_F(AuthenticatedRequestTest, ProxyVariablesOfTheEnvironmentAreIgnored) {
  // Poses as the proxy: a request routed by the environment would be recorded here.
  testing::ServiceStandIn proxy;
  // The `no_proxy` variables are removed too, since an entry for loopback there would let the
  // request go direct even if the proxy settings were obeyed.
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    ::velmor::testing::set_env(name, proxy.url().c_str());
  }
  ::velmor::testing::unset_env("no_proxy");
  ::velmor::testing::unset_env("NO_PROXY");
  service.set_default("GET", "/api/v1/me", StandInReply::json(200, {{"direct", true}}));
  auto reply = authenticated_get_json(credentials, "/api/v1/me");
  // Cleared before the first `ASSERT_`, which returns from the test when it fails and would leave
  // the variables set for later tests in the process.
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    ::velmor::testing::unset_env(name);
  }
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(service.count("GET", "/api/v1/me"), 1u);
  EXPECT_TRUE(proxy.requests().empty());
}

// The failure reaches the caller whole: a caller can tell a reply with a failure status from a
// request that got no reply, whatever the text says.
TEST_F(AuthenticatedRequestTest, FailureKeepsWhetherTheServiceAnswered) {
  service.set_default("GET", "/api/v1/vaults", StandInReply::json(502, {{"error", "bad gateway"}}));
  auto answered = authenticated_get_json(credentials, "/api/v1/vaults");
  ASSERT_FALSE(answered.ok());
  EXPECT_EQ(answered.error().message(), "Server error (502): bad gateway");
  // `find` looks for the part of the error that came from the service, so the status can be read
  // as a number and not out of the text.
  const ClientError* status = answered.error().find(ErrorSource::service);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code(), 502);
  EXPECT_FALSE(answered.error().holds(ErrorSource::http));

  StoredCredentials unreachable = credentials.clone();
  {
    testing::ServiceStandIn gone;
    unreachable.gateway_url = SecretString(gone.url());
  }
  auto unanswered = authenticated_get_json(unreachable, "/api/v1/vaults");
  ASSERT_FALSE(unanswered.ok());
  // The two sources are told apart: with no reply there is an http part and no service status.
  EXPECT_TRUE(unanswered.error().holds(ErrorSource::http)) << unanswered.error().message();
  EXPECT_FALSE(unanswered.error().holds(ErrorSource::service));
}

TEST_F(AuthenticatedRequestTest, APostFailureSaysWhetherTheServiceMayHaveActed) {
  const std::string path = "/api/v1/vaults/vlt_x/passphrase";
  struct Case {
    const char* name;
    StandInReply reply;
    bool ok;
    // Looked at only when the call fails; a success leaves no doubt about what happened.
    bool unknown;
  };
  // The outcome is unknown when the request may have been carried out: a success status with an
  // unreadable reply, a connection lost after sending, a 408 or a 5xx. A 400 or 403 is a clear
  // refusal. A blank 200 counts as success, since a POST reads it as an empty object.
  Case cases[] = {
      {"a JSON reply", StandInReply::json(200, {{"changed", true}}), true, false},
      {"a blank reply", StandInReply::text(200, ""), true, false},
      {"a 2xx that is not JSON", StandInReply::text(200, "changed"), false, true},
      {"a lost reply", StandInReply::json(200, {{"changed", true}}).cut_mid_body(), false, true},
      {"a closed connection", StandInReply::close_without_reply(), false, true},
      {"408", StandInReply::json(408, {{"error", "slow"}}), false, true},
      {"500", StandInReply::json(500, {{"error", "boom"}}), false, true},
      {"503", StandInReply::json(503, {{"error", "busy"}}), false, true},
      {"400", StandInReply::json(400, {{"error", "bad"}}), false, false},
      {"403", StandInReply::json(403, {{"error", "wrong password"}}), false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One reply for each call. It is moved out of the case, so the table can be gone through only
    // once.
    service.script("POST", path, std::move(c.reply));
    auto posted = authenticated_post_json_outcome(credentials, path, {{"a", 1}});
    ASSERT_EQ(posted.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(posted.error().outcome_unknown, c.unknown) << posted.error().error.message();
    }
  }

  // Never sent: a refused connect, a request that cannot be built, the busy gate.
  StoredCredentials unreachable = credentials.clone();
  {
    testing::ServiceStandIn gone;
    unreachable.gateway_url = SecretString(gone.url());
  }
  StoredCredentials keyless = credentials.clone();
  keyless.install_private_key.clear();
  // One request fails at the connect and the other before it can be signed. In both cases the
  // service got nothing, so the outcome is known.
  for (const StoredCredentials* from : {&unreachable, &keyless}) {
    auto posted = authenticated_post_json_outcome(*from, path, {{"a", 1}});
    ASSERT_FALSE(posted.ok());
    EXPECT_FALSE(posted.error().outcome_unknown) << posted.error().error.message();
  }
  // Comes after the table because it closes the path: a case placed behind it would be stopped by
  // the gate and never get its reply.
  service.script("POST", path,
                 StandInReply::json(429, {{"error", "slow down"}}).header("Retry-After", "60"));
  // The first round gets the 429 and the second is stopped by the gate. Neither was carried out,
  // so both outcomes are known.
  for (int i = 0; i < 2; ++i) {
    auto posted = authenticated_post_json_outcome(credentials, path, {{"a", 1}});
    ASSERT_FALSE(posted.ok());
    EXPECT_FALSE(posted.error().outcome_unknown);
  }
  EXPECT_THAT(authenticated_post_json_outcome(credentials, path, {}).error().error.message(),
              StartsWith(kBusyPrefix));
  // The ten cases and the one 429 make 11. The unreachable, keyless and gated calls add nothing,
  // and neither the lost reply nor the closed connection was followed by a silent second attempt,
  // which could have acted twice.
  EXPECT_EQ(service.count("POST", path), std::size(cases) + 1);
}

}  // namespace
}  // namespace velmor::app

// Service calls against the service stand-in over real HTTP on loopback: who a call proves, the
// order of its headers, and the two ways a session call is sent.

#include "velmor/app/client/service_call.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/request_fixture.hpp"
#include "velmor/base/json_string.hpp"
#include "velmor/core/crypto/installation_identity.hpp"
#include "velmor/core/crypto/installation_proof.hpp"
#include "velmor/core/session/cooldown_registry.hpp"

namespace velmor::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RecordedRequest;
using testing::StandInReply;

// Sends calls to a local service and checks what was recorded there: which headers and proofs a
// call carries, how often it is sent, and how its reply is read. A call is built as
// session-proved, installation-proved or unproved, passed to send_service_call, and its result
// goes to one of the reply readers. Sending::once and Sending::gated decide whether the busy gate
// and the token renewal take part. The last test works one level lower, on the HTTP request
// itself, to check its time limits.
constexpr std::string_view kResetPath = "/api/v1/vaults/v1/reset";

// The request's header names without those the HTTP client adds itself.
std::vector<std::string> own_header_names(const RecordedRequest& request) {
  // Keeps the order in which the headers arrived, which the ElementsAre checks depend on. Names
  // are compared in lower case, and an own header outside these three patterns would be dropped
  // without notice.
  std::vector<std::string> names;
  for (const auto& name : request.header_names()) {
    if (name.starts_with("x-velmor-") || name == "authorization" || name == "content-type") {
      names.push_back(name);
    }
  }
  return names;
}

using ServiceCallTest = SignedInTest;

TEST_F(ServiceCallTest, SessionCallSendsBearerAndProofThenItsHeadersInTheOrderAdded) {
  service.set_default("POST", std::string(kResetPath), StandInReply::empty(204));
  ServiceCall call = ServiceCall::session_proved("POST", kResetPath, credentials, Sending::once);
  call.header("X-Velmor-Target-Vault-ID", "v1");
  // The body adds its content-type header at this point in the sequence, so that header is
  // expected between the two set around it.
  call.json_body(secret_json_object({{"passcode", "1234"}}));
  call.header("X-Velmor-Vault-Management", "2");
  ASSERT_TRUE(reply_status(send_service_call(call)));

  auto sent = service.requests_to("POST", kResetPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(own_header_names(sent[0]),
              ElementsAre("authorization", "x-velmor-install-id", "x-velmor-proof-timestamp",
                          "x-velmor-proof-nonce", "x-velmor-proof-signature",
                          "x-velmor-target-vault-id", "content-type", "x-velmor-vault-management"));
  EXPECT_EQ(sent[0].body, R"({"passcode":"1234"})");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  // The proof must verify with the installation's public key and this session's sid, which ties it
  // to both.
  EXPECT_TRUE(testing::proof_verifies(sent[0], session.installation.public_key, session.sid));
}

TEST_F(ServiceCallTest, CallsWithoutASessionCarryOnlyTheirOwnProof) {
  service.set_default("POST", "/api/v1/auth/availability", StandInReply::json(200, {{"a", 1}}));
  service.set_default("POST", "/api/v1/account/deletion-status", StandInReply::json(200, {}));
  // A new key, separate from the signed-in session's, so a proof made with the wrong key would
  // fail to verify below.
  const std::shared_ptr<InstallationKey> key = generate_installation_key();

  // Building this call can fail, so the result is checked before it is used. The constant takes
  // the place of a session id, and the proof is later verified against that same value.
  auto unbound =
      ServiceCall::installation_proved("POST", "/api/v1/auth/availability", service.url(), *key,
                                       kUnboundSessionFamily, SecretString(R"({"email":"a@b.c"})"));
  ASSERT_TRUE(unbound);
  ASSERT_TRUE(reply_json(send_service_call(*unbound)));
  ASSERT_TRUE(reply_json(send_service_call(
      ServiceCall::unproved("POST", "/api/v1/account/deletion-status", service.url())
          .json_body(SecretString("{}")))));

  auto proved = service.requests_to("POST", "/api/v1/auth/availability");
  ASSERT_EQ(proved.size(), 1u);
  EXPECT_THAT(own_header_names(proved[0]),
              ElementsAre("x-velmor-install-id", "x-velmor-proof-timestamp", "x-velmor-proof-nonce",
                          "x-velmor-proof-signature", "content-type"));
  EXPECT_TRUE(testing::proof_verifies(proved[0], key->public_key(), kUnboundSessionFamily));
  auto unproved = service.requests_to("POST", "/api/v1/account/deletion-status");
  ASSERT_EQ(unproved.size(), 1u);
  // With no key and no session, the content type of the body is the only own header left.
  EXPECT_THAT(own_header_names(unproved[0]), ElementsAre("content-type"));
}

TEST_F(ServiceCallTest, OnceIgnoresTheBusyGateAndDoesNotRenewWhileGatedDoesBoth) {
  renew_with_fresh_pairs();
  service.set_default("GET", "/api/v1/me", StandInReply::json(401, {{"code", "TOKEN_EXPIRED"}}));
  // The 401 goes straight back to the caller: one GET and no renewal, even though a renewal would
  // have succeeded.
  auto once = reply_json(send_service_call(
      ServiceCall::session_proved("GET", "/api/v1/me", credentials, Sending::once)));
  ASSERT_FALSE(once);
  EXPECT_EQ(service.requests_to("GET", "/api/v1/me").size(), 1u);
  EXPECT_TRUE(service.requests_to("POST", "/api/v1/auth/refresh").empty());

  auto gated = reply_json(send_service_call(
      ServiceCall::session_proved("GET", "/api/v1/me", credentials, Sending::gated)));
  ASSERT_FALSE(gated);
  // The earlier GET plus two from the gated call: one that met 401 and one after the renewal. The
  // second 401 ends the call, so there is one renewal and no loop.
  EXPECT_EQ(service.requests_to("GET", "/api/v1/me").size(), 3u);
  EXPECT_EQ(service.requests_to("POST", "/api/v1/auth/refresh").size(), 1u);

  // A path of this test's own: the busy gate is process-wide.
  constexpr std::string_view kWaiting = "/api/v1/service-call-waiting";
  service.set_default("GET", std::string(kWaiting), StandInReply::json(200, {}));
  // Sets a wait by hand, as if the service had asked for one, so the next calls differ only in how
  // they treat it.
  process_cooldown_registry().set_cooldown(kWaiting, std::chrono::minutes(1),
                                           CooldownRegistry::Clock::now());
  auto refused = reply_json(
      send_service_call(ServiceCall::session_proved("GET", kWaiting, credentials, Sending::gated)));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("Velmor is busy and asked this app to wait"));
  EXPECT_TRUE(service.requests_to("GET", kWaiting).empty());
  // The wait is still in force, but a call sent once does not consult it and gets through.
  EXPECT_TRUE(reply_json(
      send_service_call(ServiceCall::session_proved("GET", kWaiting, credentials, Sending::once))));
  EXPECT_EQ(service.requests_to("GET", kWaiting).size(), 1u);
}

TEST_F(ServiceCallTest, ReadersSayWhatABlankOrFailedReplyMeans) {
  service.set_default("POST", "/api/v1/blank", StandInReply::empty(200));
  // Replies scripted for one path are used in order, so the first call gets the 400 and the second
  // the 502.
  service.script("POST", "/api/v1/failed", StandInReply::json(400, {{"error", "bad"}}));
  service.script("POST", "/api/v1/failed", StandInReply::json(502, {{"error", "gateway"}}));
  auto post = [&](std::string_view path) {
    return send_service_call(ServiceCall::session_proved("POST", path, credentials, Sending::once)
                                 .json_body(SecretString("{}")));
  };

  // A blank 200 is a failure unless the caller says that blank is acceptable, in which case it
  // reads as an empty object.
  EXPECT_FALSE(reply_json(post("/api/v1/blank")));
  auto blank = reply_json(post("/api/v1/blank"), BlankReply::empty_object);
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, nlohmann::json::object());

  auto refused = reply_json_with_outcome(post("/api/v1/failed"));
  ASSERT_FALSE(refused);
  // A 400 is a definite refusal. After a 502 the service may or may not have acted, so the caller
  // must not assume that nothing happened.
  EXPECT_FALSE(refused.error().outcome_unknown);
  auto lost = reply_json_with_outcome(post("/api/v1/failed"));
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().outcome_unknown);
}

// Every request of the blocking client has a whole-request deadline and a low-speed limit. A
// reply trickled below the limit, or one that would outlast the deadline, ends the request as a
// time-out rather than arriving whole; the test shortens the times the client chose.
TEST_F(ServiceCallTest, ATrickledReplyEndsAtTheLowSpeedLimitOrTheWholeRequestDeadline) {
  const HttpRequest chosen = new_service_request("GET", service.url(), "/api/v1/me");
  ASSERT_TRUE(chosen.total_timeout);
  EXPECT_EQ(*chosen.total_timeout, std::chrono::seconds(60));
  ASSERT_TRUE(chosen.stall_timeout);
  EXPECT_EQ(*chosen.stall_timeout, std::chrono::seconds(20));
  // A renewal holds the session refresh lock, which another process waits for 45 s at most.
  const HttpRequest renewal = new_service_request("POST", service.url(), "/api/v1/auth/refresh");
  ASSERT_TRUE(renewal.total_timeout);
  // Thirty seconds leaves 15 to spare before a process waiting 45 seconds for the lock would give
  // up.
  EXPECT_EQ(*renewal.total_timeout, std::chrono::seconds(30));

  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::chrono::milliseconds gap;  // between two bytes of a 300-byte body
    std::function<void(HttpRequest&)> shorten;
  };
  // Each case shortens one limit and leaves the other too long to matter. At 100 ms a byte the
  // body needs 30 s, within the 60 s deadline, so only the one-second stall limit can end it. At 5
  // ms a byte it needs 1.5 s, so the 500 ms deadline ends it long before the 20 s stall limit.
  const Case cases[] = {
      {"10 bytes a second, below the low-speed limit", 100ms,
       [](HttpRequest& r) { r.stall_timeout = 1s; }},
      {"200 bytes a second, past the whole-request deadline", 5ms,
       [](HttpRequest& r) { r.total_timeout = 500ms; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.script("GET", "/api/v1/me",
                   StandInReply::text(200, std::string(300, 'x')).trickled(c.gap));
    HttpRequest request = new_service_request("GET", service.url(), "/api/v1/me");
    c.shorten(request);
    ServiceReply reply = send_service_request(request);
    ASSERT_FALSE(reply) << "the whole reply arrived";
    // The status and part of the body had arrived, but a time-out must not pass as a reply. This
    // is checked before the transport error is read.
    ASSERT_FALSE(reply.error().has_reply());
    EXPECT_TRUE(holds_http_failure(reply.error().transport_error(), HttpFailure::timeout))
        << reply.error().transport_error().message();
  }
}

}  // namespace
}  // namespace velmor::app

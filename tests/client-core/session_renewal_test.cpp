// The bridge session's renewal against a loopback service that spends each refresh token once.

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <set>

#include "velmor/core/async/runtime.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/core/session/bridge_session.hpp"
#include "velmor/testing/child_process.hpp"
#include "velmor/testing/scoped_env.hpp"
#include "velmor/testing/service_stand_in.hpp"
#include "velmor/testing/stand_in_requested.hpp"
#include "velmor/testing/temp_home.hpp"
#include "velmor/testing/test_session.hpp"

namespace velmor {
namespace {

using namespace std::chrono_literals;
using testing::StandInReply;
constexpr const char* kRenewalRefreshPath = "/api/v1/auth/refresh";

// The service's refresh endpoint: each refresh token is good once; a reused one gets 409.
class RefreshEndpoint {
 public:
  // Only a reference is kept, so the session must outlive this endpoint.
  explicit RefreshEndpoint(const testing::TestSession& session) : session_(session) {}
  StandInReply reply() {
    // The computed reply captures this object, so the endpoint has to stay alive for as long as a
    // request can still reach the service.
    return StandInReply::computed([this](const testing::RecordedRequest& req) {
      // One lock covers both the check of the token and the making of the new pair, so two
      // requests that arrive together with the same token cannot both get 200.
      std::lock_guard lock(mutex_);
      auto token = req.json_body().at("refresh_token").get<std::string>();
      // insert() reports false when the token is already in the set, so one step both tests and
      // marks it: the first use goes on to 200, a second use stops here with 409.
      if (!spent_.insert(token).second) return StandInReply::json(409, {{"error", "spent"}});
      return StandInReply::json(200, session_.token_reply());
    });
  }

 private:
  const testing::TestSession& session_;
  std::mutex mutex_;
  std::set<std::string> spent_;
};

// Members are built in the order declared and destroyed in reverse, so the session goes before the
// client, the runtime and the service, and the home goes last. The members are public because a
// free helper below also works on the fixture.
class SessionRenewal : public ::testing::Test {
 public:
  void SetUp() override {
    // This has to come before the first save, so that saving and loading look for the storage keys
    // in the same place.
    auto [name, value] = testing::no_session_bus_env();  // storage keys in the HOME's files
    ::velmor::testing::set_env(name.c_str(), value.c_str());
    ASSERT_TRUE(save_stored_credentials(identity.credentials(service.url())));
    session = fresh_session();
  }

  // Builds a separate session from whatever the store holds at that moment. Loops over several
  // cases call it so that one case's cooldown does not carry over to the next.
  std::shared_ptr<BridgeSession> fresh_session() {
    auto stored = load_stored_credentials();
    EXPECT_TRUE(stored && *stored);
    auto s = bridge_session_from_stored(**stored);
    EXPECT_TRUE(s);
    return *s;
  }

  Status<> renew(std::optional<SeenPair> seen) {
    return rt.block_on(renew_session(session->state, client, std::move(seen)));
  }
  // Copies what a caller would have seen: the access token and its generation. Passing it to
  // renew() asks for a renewal because that pair was not good enough; passing nullopt leaves it to
  // whether a renewal is due.
  std::optional<SeenPair> seen_now() {
    return SeenPair(session->state->secrets.access_token.clone(),
                    session->state->secrets.generation);
  }

  testing::TempHome home;
  testing::ServiceStandIn service;
  testing::TestSession identity;
  Runtime rt;
  HttpClient client;
  std::shared_ptr<BridgeSession> session;
};

std::uint64_t retry_after_in(const std::string& text) {
  std::smatch m;
  // The suffix must end the text: "... [retry_after: 5]" gives 5. Without it the result is 0,
  // which is under every lower bound used here, so a missing suffix fails those checks.
  if (!std::regex_search(text, m, std::regex(R"(\[retry_after: (\d+)\]$)"))) return 0;
  return std::stoull(m[1]);
}

TEST_F(SessionRenewal, TenCallersWithOneSeenPairShareOneRefreshRequest) {
  RefreshEndpoint endpoint(identity);
  service.set_default("POST", kRenewalRefreshPath, endpoint.reply());
  const std::string sent_refresh(session->state->secrets.refresh_token.view());
  const std::string install_id = identity.installation.install_id;

  // Every caller saw the pair before the first renewal could replace it.
  std::vector<std::optional<SeenPair>> seens;
  // The pairs are taken before any thread starts. Read inside the threads, some could already show
  // generation 1 and would then rightly ask for a second refresh.
  for (int i = 0; i < 10; ++i) seens.push_back(seen_now());
  std::vector<std::future<bool>> results;
  for (auto& seen : seens) {
    // The lambda is mutable so that the pair it owns can be moved on into renew_session; in a
    // const lambda the move would not take the value out.
    results.push_back(std::async(std::launch::async, [this, seen = std::move(seen)]() mutable {
      return rt.block_on(renew_session(session->state, client, std::move(seen))).ok();
    }));
  }
  for (auto& r : results) EXPECT_TRUE(r.get());

  auto requests = service.requests_to("POST", kRenewalRefreshPath);
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  // The body is compared as exact text, so member order counts too: the request id first, then the
  // token. The id is worked out from the token that was sent, not from the one that replaced it.
  EXPECT_EQ(req.body, R"({"refresh_request_id":")" + refresh_request_id(sent_refresh, install_id) +
                          R"(","refresh_token":")" + sent_refresh + R"("})");
  std::vector<std::string> ours;
  for (const auto& n : req.header_names()) {
    // Headers added by the HTTP library are left out. Authorization is collected although the
    // expected list lacks it, so sending it would fail the comparison.
    if (n == "content-type" || n.rfind("x-velmor-", 0) == 0 || n == "authorization")
      ours.push_back(n);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"content-type", "x-velmor-install-id",
                                            "x-velmor-proof-timestamp", "x-velmor-proof-nonce",
                                            "x-velmor-proof-signature"}));
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_TRUE(testing::proof_verifies(req, identity.installation.public_key, identity.sid,
                                      kRenewalRefreshPath));

  // The new pair is in memory and in the stored session.
  EXPECT_EQ(session->state->secrets.generation, 1u);
  // An empty value here means that the new pair reached the store and no write is outstanding.
  EXPECT_FALSE(session->state->secrets.unsaved_previous_access_token);
  EXPECT_EQ(session->state->secrets.previous_refresh_token.view(), sent_refresh);
  auto stored = load_stored_credentials();
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->access_token.view(), session->state->secrets.access_token.view());
  EXPECT_EQ((*stored)->refresh_token.view(), session->state->secrets.refresh_token.view());
}

TEST_F(SessionRenewal, ARenewalThatEndsAfterTheSessionWasDroppedLeavesItEmpty) {
  service.set_default("POST", kRenewalRefreshPath,
                      StandInReply::json(200, identity.token_reply()).held());
  const std::string sent_access(session->state->secrets.access_token.view());
  auto renewal = std::async(std::launch::async, [this, seen = seen_now()]() mutable {
    return rt.block_on(renew_session(session->state, client, std::move(seen))).ok();
  });
  // Waiting for the request puts the drop between sending and answering. Cleared any earlier, the
  // session would have no refresh token to send.
  ASSERT_TRUE(service.wait_for("POST", kRenewalRefreshPath, 1));
  rt.block_on(clear_cached_session(session));  // the bridge replaced or drained it meanwhile
  service.release_held();
  // The caller still gets success, since the service did issue a pair; what changes is that it
  // goes to the store alone.
  EXPECT_TRUE(renewal.get());

  EXPECT_TRUE(session->state->secrets.access_token.empty()) << "no pair back in a dropped session";
  EXPECT_TRUE(session->state->secrets.refresh_token.empty());
  EXPECT_EQ(session->state->secrets.generation, 0u);
  auto stored = load_stored_credentials();
  ASSERT_TRUE(stored && *stored);
  EXPECT_NE((*stored)->access_token.view(), sent_access)
      << "the stored sign-in goes on with the new pair: the one sent is spent";
}

TEST_F(SessionRenewal, NotDueWithoutASeenPairSendsNothing) {
  // Success without a request: the stored token is not yet due, and no caller has reported it as
  // unusable.
  EXPECT_TRUE(renew(std::nullopt));
  EXPECT_EQ(service.count("POST", kRenewalRefreshPath), 0u);
}

TEST_F(SessionRenewal, ConflictAdoptsThePairThatThisProcessStoredForAnotherOne) {
  // The harness process renews; this process plays the other renewer that stored a newer pair
  // just before the service answered 409.
  const std::string newer_access = identity.new_access_token();
  const std::string newer_refresh = identity.new_refresh_token();
  service.script("POST", kRenewalRefreshPath,
                 StandInReply::json(409, {{"error", "spent"}}).before_reply([&](const auto&) {
                   // This runs in the test process while the child waits for its answer, so the
                   // newer pair is in the store before the child sees the 409.
                   auto stored = load_stored_credentials();
                   ASSERT_TRUE(stored && *stored);
                   (*stored)->access_token = SecretString(newer_access);
                   (*stored)->refresh_token = SecretString(newer_refresh);
                   ASSERT_TRUE(save_stored_credentials(**stored));
                 }));
  auto run = testing::run_harness({"renew", "--concurrency", "3", "--seen"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // All three callers succeed on the adopted pair, and the final 1 is the generation: adopting a
  // stored pair advances it as a refresh does.
  EXPECT_EQ(run.out, "{\"ok\":true}\n{\"ok\":true}\n{\"ok\":true}\n1\n");
  EXPECT_EQ(service.count("POST", kRenewalRefreshPath), 1u);
}

TEST_F(SessionRenewal, HarnessPrintsAFailedRenewalWithItsErrorAndExitsOne) {
  // A reply body that is not UTF-8 is quoted in the error text; the line still comes out.
  service.script("POST", kRenewalRefreshPath, StandInReply::text(400, "bad \xff body"));
  auto run = testing::run_harness({"renew", "--seen"});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_EQ(run.out.rfind("{\"ok\":false,\"error\":\"", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("\n0\n"), std::string::npos) << run.out;  // the generation follows
}

TEST_F(SessionRenewal, FailedRepliesSetTheRefreshCooldown) {
  struct Case {
    int status;
    const char* retry_after;
    std::uint64_t low, high;
    const char* status_text;
  };
  // Each upper bound is a fifth above the lower one, in whole seconds: 30 allows 36, 900 allows
  // 1080, 5 allows 6, and 1 stays 1. A Retry-After of 0 is raised to 1 and 5000 is cut to 900;
  // without the header, 503 starts at 30 and 502 at 5.
  const Case cases[] = {{503, nullptr, 30, 36, "503 Service Unavailable"},
                        {429, "0", 1, 1, "429 Too Many Requests"},
                        {429, "5000", 900, 1080, "429 Too Many Requests"},
                        {502, nullptr, 5, 6, "502 Bad Gateway"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status_text);
    session = fresh_session();
    auto reply = StandInReply::json(c.status, {{"error", "later"}});
    if (c.retry_after) reply.header("Retry-After", c.retry_after);
    service.script("POST", kRenewalRefreshPath, std::move(reply));
    // The service counts over all cases, so each case measures from its own start.
    const auto before = service.count("POST", kRenewalRefreshPath);

    auto failed = renew(seen_now());
    ASSERT_FALSE(failed);
    const std::string text = failed.error().message();
    EXPECT_EQ(text.rfind(std::string("Velmor could not renew the session right now (") +
                             c.status_text + "); your sign-in is kept",
                         0),
              0u)
        << text;
    EXPECT_GE(retry_after_in(text), c.low);
    EXPECT_LE(retry_after_in(text), c.high);

    // While it cools down: a seen caller is told to slow down, an unseen one sends nothing.
    auto slowed = renew(seen_now());
    ASSERT_FALSE(slowed);
    EXPECT_EQ(slowed.error().message().rfind(
                  "Velmor asked this client to slow down session renewal; retrying automatically "
                  "[retry_after: ",
                  0),
              0u);
    EXPECT_LE(retry_after_in(slowed.error().message()), c.high);
    // Without this the call below would send nothing simply because no renewal is due, and would
    // prove nothing about the cooldown.
    session->state->secrets.renewal_time = 0;  // due
    EXPECT_TRUE(renew(std::nullopt));
    EXPECT_EQ(service.count("POST", kRenewalRefreshPath), before + 1);
  }
}

TEST_F(SessionRenewal, TransportFailureUsesTheFailureBackoffAndSuccessResetsIt) {
  session->state->gateway_url = "http://127.0.0.1:1";  // nothing listens on port 1
  auto failed = renew(seen_now());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind("session renewal could not reach Velmor (", 0), 0u);
  EXPECT_TRUE(failed.error().holds(ErrorSource::http));
  const auto n = retry_after_in(failed.error().message());
  EXPECT_GE(n, 5u);
  EXPECT_LE(n, 6u);
  EXPECT_EQ(session->state->failure_count.load(), 1u);

  // The failure started a cooldown; left in place, the next renewal would be told to slow down and
  // would not reach the service.
  session->state->cooldowns.clear_refresh_cooldown();
  session->state->gateway_url = service.url();
  RefreshEndpoint endpoint(identity);
  service.set_default("POST", kRenewalRefreshPath, endpoint.reply());
  EXPECT_TRUE(renew(seen_now()));
  EXPECT_EQ(session->state->failure_count.load(), 0u);
}

TEST_F(SessionRenewal, UnusableRepliesNeverQuoteTokens) {
  struct Case {
    int status;
    std::string body;
    std::string prefix;
  };
  // 2006 bytes with a line break and a control character near the end, to show that a quoted body
  // is shortened and stays on one line.
  const std::string long_body = "tok_" + std::string(2000, 'x') + "\n\x01";
  const Case cases[] = {
      {200, "tok_secret_abc", "refresh response was not JSON: "},
      {200, "{}", "refresh response had no access_token"},
      {200, "[]", "refresh response had no access_token"},
      {401, long_body,
       "session could not be renewed (401 Unauthorized) — open Velmor and sign in again: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 20));
    session = fresh_session();
    service.script("POST", kRenewalRefreshPath,
                   StandInReply::text(c.status, c.body, "application/json"));
    auto failed = renew(seen_now());
    ASSERT_FALSE(failed);
    const std::string text = failed.error().message();
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
    EXPECT_EQ(text.find("tok_secret_abc"), std::string::npos);
    // Whatever the body's length, at most 300 bytes may follow the prefix.
    EXPECT_LE(text.size(), c.prefix.size() + 300);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(session->state->secrets.generation, 0u) << "a failed renewal keeps the pair";
  }
}

TEST_F(SessionRenewal, CancellingWhileTheServerHangsFreesBothLocks) {
  service.set_default("POST", kRenewalRefreshPath, StandInReply::text(200, "{}").held());
  using namespace asio::experimental::awaitable_operators;
  // Cancelled once the refresh request has reached the service, which holds its answer.
  auto winner = rt.block_on(
      [](std::shared_ptr<SessionState> state, HttpClient client, std::optional<SeenPair> seen,
         const testing::ServiceStandIn& service) -> asio::awaitable<std::size_t> {
        // The || operator finishes with the first side to complete and cancels the other. The
        // second side completes once one request has arrived, so index 1 below means that the
        // renewal was cancelled while waiting for its answer.
        auto r = co_await (renew_session(state, client, std::move(seen)) ||
                           testing::stand_in_requested(service, 1));
        co_return r.index();
      }(session->state, client, seen_now(), service));
  EXPECT_EQ(winner, 1u);
  ASSERT_TRUE(service.wait_for("POST", kRenewalRefreshPath, 1));
  // Cancelled work may still be unwinding when block_on returns, so the locks get up to a second
  // to come free.
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  bool free = false;
  while (!free && std::chrono::steady_clock::now() < deadline) {
    // Both locks are tried without waiting, and the temporaries let go of them at the end of the
    // statement, so a successful try does not block the next. The file lock is tried only once the
    // in-memory one is free.
    free = session->state->renewal_lock.try_lock().owns_lock() &&
           acquire_session_refresh_lock({}, 0ms).ok();
    if (!free) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(free);
  // The answer is released only after the check; earlier, the renewal could have ended normally
  // and freed the locks without any cancelling.
  service.release_held();
}

TEST_F(SessionRenewal, AnotherSignInStoredKeepsThePairInMemoryUntilItCanBeWritten) {
  RefreshEndpoint endpoint(identity);
  service.set_default("POST", kRenewalRefreshPath, endpoint.reply());
  testing::TestSession other;
  other.sid = "sid_other_family";
  other.sub = "usr_other";
  ASSERT_TRUE(save_stored_credentials(other.credentials(service.url())));

  EXPECT_TRUE(renew(seen_now()));
  // The renewal succeeded for its caller, but the store belongs to another sign-in and must not be
  // overwritten, so the session remembers that its pair is still unwritten.
  EXPECT_TRUE(session->state->secrets.unsaved_previous_access_token);
  rt.block_on(persist_unsaved_pair(session->state));
  EXPECT_TRUE(session->state->secrets.unsaved_previous_access_token) << "still another sign-in";
  auto stored = load_stored_credentials();
  ASSERT_TRUE(stored && *stored);
  EXPECT_NE((*stored)->access_token.view(), session->state->secrets.access_token.view());

  // Once the store holds this sign-in again, the next forwarded request writes the pair.
  ASSERT_TRUE(save_stored_credentials(identity.credentials(service.url())));
  rt.block_on(persist_unsaved_pair(session->state));
  EXPECT_FALSE(session->state->secrets.unsaved_previous_access_token);
  stored = load_stored_credentials();
  EXPECT_EQ((*stored)->access_token.view(), session->state->secrets.access_token.view());
}

// The refresh token that the last refresh request carried.
std::string last_sent_refresh_token(const testing::ServiceStandIn& service) {
  auto sent = service.requests_to("POST", kRenewalRefreshPath);
  // An empty result means that no refresh request was sent, which cannot match a real token in the
  // caller's comparison.
  if (sent.empty()) return {};
  return sent.back().json_body().at("refresh_token").get<std::string>();
}

// With `stale` in the store, the session keeps its own newest pair, and the next renewal sends
// that pair's refresh token.
void expect_stale_pair_refused(SessionRenewal& t, const StoredCredentials& stale) {
  auto& state = t.session->state;
  // Copied as plain strings because the renewal further down replaces the tokens in the state.
  const std::string newest_access(state->secrets.access_token.view());
  const std::string newest_refresh(state->secrets.refresh_token.view());
  ASSERT_TRUE(save_stored_credentials(stale));
  SessionSecrets snapshot = state->secrets.clone();
  auto adopted = t.rt.block_on(apply_renewed_session(state, snapshot));
  // The cloned secrets are dropped before the checks, so a failing check cannot leave them behind.
  drop_session_secrets(snapshot);
  EXPECT_FALSE(adopted);
  EXPECT_EQ(state->secrets.access_token.view(), newest_access);
  // Refusing the stale pair once is not enough: a full renewal also meets the store, and the token
  // it sends shows which pair it trusted. The stale token is already spent, so the endpoint would
  // answer it with 409.
  ASSERT_TRUE(t.renew(t.seen_now()));
  EXPECT_EQ(last_sent_refresh_token(t.service), newest_refresh);
}

TEST_F(SessionRenewal, TwoRotationsWithFailedSavesNeverAdoptTheStoredPair) {
  RefreshEndpoint endpoint(identity);
  service.set_default("POST", kRenewalRefreshPath, endpoint.reply());
  auto original = load_stored_credentials();
  ASSERT_TRUE(original && *original);
  // Another sign-in in the store makes both saves fail.
  testing::TestSession other;
  other.sub = "usr_other";
  other.sid = "sid_other_family";
  ASSERT_TRUE(save_stored_credentials(other.credentials(service.url())));
  ASSERT_TRUE(renew(seen_now()));
  // Call the pairs 0, 1 and 2. After two renewals memory holds pair 2 and the replaced one is pair
  // 1, while the store gets pair 0 back. Comparing the stored pair with the last replaced one
  // alone would not recognise it.
  ASSERT_TRUE(renew(seen_now()));
  // The store then holds this sign-in's first pair again, spent two rotations ago.
  expect_stale_pair_refused(*this, **original);
}

TEST_F(SessionRenewal, ThePairThisSessionReplacedIsNeverAdoptedBack) {
  RefreshEndpoint endpoint(identity);
  service.set_default("POST", kRenewalRefreshPath, endpoint.reply());
  auto original = load_stored_credentials();
  ASSERT_TRUE(original && *original);
  // Here the save succeeds, so nothing is waiting to be written; the stale pair has to be
  // recognised as the one just replaced.
  ASSERT_TRUE(renew(seen_now()));  // saved
  // A late writer puts the replaced pair back into the store.
  expect_stale_pair_refused(*this, **original);
}

}  // namespace
}  // namespace velmor

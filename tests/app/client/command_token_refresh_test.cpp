// The page commands' token renewal against the stand-in, with the stored session in a temporary
// HOME changed by hooks while the renewal is on its way (as another process or a sign-out would).

#include "velmor/app/client/command_token_refresh.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/request_fixture.hpp"
#include "velmor/app/client/authenticated_request.hpp"
#include "velmor/core/net/account_identity.hpp"
#include "velmor/core/records/program_paths.hpp"
#include "velmor/core/session/cooldown_registry.hpp"

namespace velmor::app {
namespace {

using testing::RecordedRequest;
using testing::StandInReply;
using ::testing::StartsWith;

// Scripts the service's answer to the refresh POST, starts a renewal from the fixture's
// credentials, and then checks the returned pair or error text, the stored pair and the number of
// requests sent. The before_reply hooks change the stored session while the renewal still waits
// for its answer, so the renewal must look at the store again before it uses or saves anything.
// The refresh cooldown and the failure count belong to the process and not to one test, so tests
// that check the count first reset it or note its value. One test skips the service and feeds
// reply bodies straight to the token reader.
constexpr const char* kJustRenewed =
    "This session was just renewed by another part of Velmor. Retry in a moment.";
// A remaining time follows this text and differs from run to run, so tests match it with
// StartsWith.
constexpr const char* kBusyTextPrefix =
    "Velmor is busy and asked this app to wait; it will retry automatically [retry_after: ";

using std::chrono::milliseconds;

// Adds to the signed-in fixture a rival token pair and a view of the wait on the refresh path.
class CommandTokenRefreshTest : public SignedInTest {
 protected:
  // A pair of this sign-in as another renewer would store it; `due` makes its access token
  // already due for renewal.
  StoredCredentials renewed_elsewhere(bool due) {
    // Cloning keeps the install id, key and gateway of this sign-in, and the token below reuses
    // its sub and sid. Only the two tokens differ, so the pair reads as a newer one of the same
    // session.
    StoredCredentials c = credentials.clone();
    // The last argument is 59 minutes, set against the hour before it, for a due token, and zero
    // for one that is not. The two branches have different duration types, and their common type
    // is seconds, so 59 minutes is passed as 3540 seconds.
    c.access_token = SecretString(
        testing::make_session_token(session.sub, session.sid, std::chrono::hours(1),
                                    due ? std::chrono::minutes(59) : std::chrono::seconds(0)));
    c.refresh_token = SecretString(session.new_refresh_token());
    return c;
  }

  // Empty when no wait is set, which lets tests use the result directly as a yes or no.
  std::optional<CooldownRegistry::Duration> refresh_cooldown() {
    return process_cooldown_registry().cooldown_remaining(endpoints::kTokenRefresh);
  }
};

TEST_F(CommandTokenRefreshTest, ConflictTakesThePairAnotherProcessStored) {
  StoredCredentials other = renewed_elsewhere(false);
  service.script("POST", "/api/v1/auth/refresh",
                 StandInReply::json(409, {{"error", "spent"}}).before_reply([&](auto&) {
                   // The save happens before the 409 goes out, so the newer pair is already in
                   // place when the renewal learns of the conflict. An ASSERT that fails here
                   // leaves only the lambda, and the test body carries on.
                   ASSERT_TRUE(save_stored_credentials(other));
                 }));
  auto renewed = refresh_access_token(credentials);
  ASSERT_TRUE(renewed.ok()) << renewed.error().message();
  EXPECT_EQ(renewed->access_token, other.access_token);
  EXPECT_EQ(renewed->refresh_token, other.refresh_token);
  // One request shows that the pair came from the store and not from a second renewal.
  EXPECT_EQ(service.count("POST", "/api/v1/auth/refresh"), 1u);
}

TEST_F(CommandTokenRefreshTest, ConflictWithNothingNewerFailsAtOnce) {
  // A default answers every further POST as well, so a needless retry would show up in the count
  // below. The store still holds the pair that was sent, which leaves nothing newer to take.
  service.set_default("POST", "/api/v1/auth/refresh", StandInReply::json(409, {}));
  auto renewed = refresh_access_token(credentials);
  ASSERT_FALSE(renewed.ok());
  EXPECT_EQ(renewed.error().message(), kJustRenewed);
  EXPECT_EQ(service.count("POST", "/api/v1/auth/refresh"), 1u);
  // A conflict means that somebody else renewed, not that the service is in trouble, so it must
  // not close the refresh path.
  EXPECT_FALSE(refresh_cooldown());
}

TEST_F(CommandTokenRefreshTest, ConflictWithADuePairRenewsOnceMoreFromIt) {
  StoredCredentials due = renewed_elsewhere(true);
  // The scripted reply serves the first POST and the default below the second. The first conflict
  // finds a stored pair that is itself due, so one more renewal starts from it; the second
  // conflict ends the attempt instead of looping.
  service.script("POST", "/api/v1/auth/refresh",
                 StandInReply::json(409, {}).before_reply(
                     [&](auto&) { ASSERT_TRUE(save_stored_credentials(due)); }));
  service.set_default("POST", "/api/v1/auth/refresh", StandInReply::json(409, {}));
  auto renewed = refresh_access_token(credentials);
  ASSERT_FALSE(renewed.ok());
  EXPECT_EQ(renewed.error().message(), kJustRenewed);
  auto sent = service.requests_to("POST", "/api/v1/auth/refresh");
  ASSERT_EQ(sent.size(), 2u);
  // The retry must send the refresh token read from the store, not the caller's, which has just
  // met a conflict.
  EXPECT_EQ(sent[1].json_body()["refresh_token"], std::string(due.refresh_token.view()));
  EXPECT_TRUE(testing::proof_verifies(sent[1], session.installation.public_key, session.sid));
}

TEST_F(CommandTokenRefreshTest, ServerFailuresBackOffDoublingAndCloseTheRefreshPath) {
  renew_with_fresh_pairs();
  // A success first, so the failure count starts from zero.
  ASSERT_TRUE(refresh_access_token(credentials).ok());
  EXPECT_EQ(command_refresh_failure_count(), 0u);
  service.set_default("POST", "/api/v1/auth/refresh",
                      StandInReply::json(502, {{"error", "bad gateway"}}));
  // The successful renewal replaced the stored pair, so the failing calls start from the new one.
  StoredCredentials current = stored();

  // Lower and upper bounds for the wait after each failure. They fit waits of 5, 10 and 20
  // seconds, each lengthened by up to a quarter (5 s gives at most 6.25 s), with half a second
  // taken off below for the time that passes before the wait is read.
  const std::pair<milliseconds, milliseconds> waits[] = {
      {milliseconds(4500), milliseconds(6250)},
      {milliseconds(9500), milliseconds(12500)},
      {milliseconds(19500), milliseconds(25000)}};
  for (std::size_t i = 0; i < 3; ++i) {
    // Without this the second and third calls would be refused locally and never reach the
    // service. Clearing the wait must leave the failure count alone, or the waits would not
    // double. Nothing is cleared after the third failure, so the path is still closed for the call
    // after the loop.
    if (i > 0) process_cooldown_registry().clear_refresh_cooldown();
    auto renewed = refresh_access_token(current);
    ASSERT_FALSE(renewed.ok());
    EXPECT_EQ(renewed.error().message(), "Server error (502): bad gateway");
    auto left = refresh_cooldown();
    ASSERT_TRUE(left);
    EXPECT_GT(*left, waits[i].first) << i;
    EXPECT_LE(*left, waits[i].second) << i;
  }
  EXPECT_EQ(command_refresh_failure_count(), 3u);

  auto refused = refresh_access_token(current);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(), StartsWith(kBusyTextPrefix));
  // One success and three failures make four; the refused call sent nothing.
  EXPECT_EQ(service.count("POST", "/api/v1/auth/refresh"), 4u);
  // A command whose request meets 401 now gets the busy text of the refresh path.
  service.set_default("GET", "/api/v1/me", StandInReply::json(401, {}));
  auto command = authenticated_get_json(current, "/api/v1/me");
  ASSERT_FALSE(command.ok());
  EXPECT_THAT(command.error().message(), StartsWith(kBusyTextPrefix));
}

TEST_F(CommandTokenRefreshTest, TooManyRequestsWaitsAsToldAndKeepsTheFailureCount) {
  // Earlier tests in the same process may have left failures behind, so the count is compared with
  // its value now and not with zero.
  std::uint32_t failures = command_refresh_failure_count();
  service.script("POST", "/api/v1/auth/refresh",
                 StandInReply::json(429, {{"error", "rate limited"}}).header("Retry-After", "60"));
  auto renewed = refresh_access_token(credentials);
  ASSERT_FALSE(renewed.ok());
  EXPECT_THAT(renewed.error().message(), StartsWith("rate limited [retry_after: "));
  auto left = refresh_cooldown();
  ASSERT_TRUE(left);
  // The service asked for 60 seconds. The range allows one second to have passed and up to a fifth
  // to be added, 72 seconds at most.
  EXPECT_GT(*left, std::chrono::seconds(59));
  EXPECT_LE(*left, std::chrono::seconds(72));
  EXPECT_EQ(command_refresh_failure_count(), failures);
}

TEST_F(CommandTokenRefreshTest, RejectedRenewalSetsNoWaitAndChangesNothing) {
  service.script("POST", "/api/v1/auth/refresh",
                 StandInReply::json(400, {{"error", "bad refresh"}, {"code", "BAD"}}));
  auto renewed = refresh_access_token(credentials);
  ASSERT_FALSE(renewed.ok());
  // The message joins the reply's error text and its code. The pair on disk stays as it was, and
  // since the refusal sets no wait, another renewal could be sent at once.
  EXPECT_EQ(renewed.error().message(), "bad refresh [code: BAD]");
  EXPECT_FALSE(refresh_cooldown());
  EXPECT_EQ(stored().access_token, credentials.access_token);
}

TEST_F(CommandTokenRefreshTest, ReplyWithoutVaultIdIsRefused) {
  auto reply = session.token_reply();
  // The rest of the reply is a valid new pair, yet one absent member must refuse all of it, so the
  // stored tokens stay.
  reply.erase("vault_id");
  service.script("POST", "/api/v1/auth/refresh", StandInReply::json(200, reply));
  auto renewed = refresh_access_token(credentials);
  ASSERT_FALSE(renewed.ok());
  // The column depends on the length of the tokens in the body, so the match stops before it.
  EXPECT_THAT(renewed.error().message(), StartsWith("missing field `vault_id` at line 1 column "));
  EXPECT_EQ(stored().access_token, credentials.access_token);
}

TEST(AuthTokensReader, RequiresEachMemberOnceAsAStringAndTheVaultIdAsAVaultId) {
  // The extra member `x` is ignored, so the service can add members without breaking this reader.
  EXPECT_TRUE(read_auth_tokens(R"({"access_token":"a","refresh_token":"r",)"
                               R"("vault_id":"vlt_0b5c7a4e-9d1f-4a53-8c1e-2f6b8d9e0a11","x":1})")
                  .ok());
  // Covers values that are no vault id, one of them a relative path, a missing member, a number
  // for a string, a repeated member, an array for an object, and text that ends before its closing
  // brace.
  const char* refused[] = {
      R"({"access_token":"a","refresh_token":"r","vault_id":"v"})",
      R"({"access_token":"a","refresh_token":"r","vault_id":"../../account/delete"})",
      R"({"access_token":"a","refresh_token":"r"})",
      R"({"access_token":"a","refresh_token":7,"vault_id":"v"})",
      R"({"access_token":"a","access_token":"b","refresh_token":"r","vault_id":"v"})",
      R"(["a","r","v"])",
      R"({"access_token":"secret-token-text")",
  };
  for (const char* body : refused) {
    auto tokens = read_auth_tokens(body);
    ASSERT_FALSE(tokens.ok()) << body;
    // A refused body may hold real tokens, so the error must not quote it. The last case carries a
    // recognisable value to prove this.
    EXPECT_EQ(tokens.error().message().find("secret-token-text"), std::string::npos)
        << tokens.error().message();
  }
}

TEST_F(CommandTokenRefreshTest, SignOutDuringTheRenewalWinsAndNothingIsWritten) {
  service.script("POST", "/api/v1/auth/refresh",
                 StandInReply::json(200, session.token_reply()).before_reply([](auto&) {
                   ASSERT_TRUE(mark_signed_out());
                 }));
  auto renewed = refresh_access_token(credentials);
  ASSERT_FALSE(renewed.ok());
  EXPECT_EQ(renewed.error().message(),
            "You were signed out while the session was renewing. Sign in again to continue.");
  // Being signed out is not a load error: the load succeeds and holds no credentials. The file
  // check after it shows that the late 200 did not create the file again.
  auto loaded = load_stored_credentials();
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded->has_value());
  EXPECT_FALSE(std::filesystem::exists(*credentials_path()));
}

TEST_F(CommandTokenRefreshTest, AnotherAccountStoredMeanwhileIsLeftAlone) {
  testing::TestSession other_session;
  other_session.sub = "usr_other";
  other_session.sid = "sid_other";
  // A different sub and sid make this another account's session, saved while the first account's
  // renewal is on its way.
  StoredCredentials other = other_session.credentials(service.url());
  auto reply = session.token_reply();
  service.script("POST", "/api/v1/auth/refresh",
                 StandInReply::json(200, reply).before_reply([&](auto&) {
                   ASSERT_TRUE(save_stored_credentials(other));
                 }));
  auto renewed = refresh_access_token(credentials);
  ASSERT_TRUE(renewed.ok()) << renewed.error().message();
  // The caller still gets the pair it asked for, with its own install id. Only the write to the
  // store is skipped, since it would replace the other account's sign-in.
  EXPECT_EQ(renewed->access_token.view(), reply["access_token"].get<std::string>());
  EXPECT_EQ(renewed->install_id, credentials.install_id);
  StoredCredentials now = stored();
  EXPECT_EQ(now.access_token, other.access_token);
  EXPECT_EQ(now.install_id, other.install_id);
}

TEST_F(CommandTokenRefreshTest, PairThatCouldNotBeStoredServesTheNextRenewal) {
  // The account's vault-state file, written first by every save, is blocked by a folder.
  auto digest = account_identity_digest(credentials.gateway_url.view(), session.sub);
  ASSERT_TRUE(digest.ok());
  auto blocked = home.program_dir() / ("account-vault-state-" + *digest + ".json");
  // The file has to go before a folder can take its name. The entry inside keeps the folder from
  // being empty, so a plain remove cannot clear it out of the way.
  std::filesystem::remove(blocked);
  std::filesystem::create_directory(blocked);
  std::filesystem::create_directory(blocked / "keep");

  auto reply = session.token_reply();
  const std::string new_bearer = "Bearer " + reply["access_token"].get<std::string>();
  service.script("POST", "/api/v1/auth/refresh", StandInReply::json(200, reply));
  // Only the renewed token gets a 200, so a successful GET proves that the new pair was used even
  // though saving it failed.
  service.set_default("GET", "/api/v1/me", StandInReply::computed([&](const RecordedRequest& r) {
                        return bearer_of(r) == new_bearer ? StandInReply::json(200, {{"ok", 1}})
                                                          : StandInReply::json(401, {});
                      }));

  auto first = authenticated_get_json(credentials, "/api/v1/me");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(stored().access_token, credentials.access_token);  // not stored

  std::filesystem::remove_all(blocked);
  // The old credentials are passed again on purpose. The unsaved pair must be found in memory,
  // used, and written now that the folder is gone; sending the old refresh token again would raise
  // the count to two.
  auto second = authenticated_get_json(credentials, "/api/v1/me");
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(service.count("POST", "/api/v1/auth/refresh"), 1u);
  EXPECT_EQ(stored().access_token.view(), reply["access_token"].get<std::string>());
  EXPECT_EQ(stored().refresh_token.view(), reply["refresh_token"].get<std::string>());
}

TEST_F(CommandTokenRefreshTest, RenewalWithoutRefreshTokenOrKeySendsNothing) {
  StoredCredentials no_refresh = credentials.clone();
  no_refresh.refresh_token.clear();
  // The result is a variant, so the test checks that it holds an error before reading it. A
  // missing refresh token and a missing private key give different texts, and both must be caught
  // before anything is sent.
  auto a = post_token_refresh(no_refresh);
  ASSERT_TRUE(std::holds_alternative<ClientError>(a));
  EXPECT_EQ(std::get<ClientError>(a).message(),
            "Your account could not be verified. Sign in again to continue.");
  StoredCredentials no_key = credentials.clone();
  no_key.install_private_key.clear();
  auto b = post_token_refresh(no_key);
  ASSERT_TRUE(std::holds_alternative<ClientError>(b));
  EXPECT_EQ(std::get<ClientError>(b).message(),
            "this session predates installation proof; sign in again");
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace velmor::app

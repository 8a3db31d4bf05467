// The local sign-out and the revocation on the service stand-in.
#include "velmor/app/account/sign_out.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "fixtures/request_fixture.hpp"
#include "velmor/core/records/remembered_account.hpp"

namespace velmor::app {
namespace {

using testing::StandInReply;

constexpr std::string_view kLogout = "/api/v1/auth/logout";
constexpr std::string_view kWarningStart =
    "Signed out locally, but Velmor could not confirm server session revocation (";
constexpr std::string_view kWarningEnd =
    "). That server session may still be active; when connectivity returns, sign in and use Sign "
    "out everywhere.";

class SignOutTest : public SignedInTest {
 protected:
  // Stores `record` as a fresh sign-in would (the marker of an earlier sign-out lifted).
  void sign_in_again(const StoredCredentials& record) {
    ASSERT_TRUE(save_stored_credentials(record));
    std::filesystem::remove(*signed_out_marker_path());
  }
  bool signed_out() {
    auto loaded = load_stored_credentials();
    // A load that fails does not count as signed out: it must succeed and yield no record.
    return loaded.ok() && !loaded->has_value();
  }
  // The detail inside the warning, or the whole warning when it has another form.
  static std::string detail(const LogoutResult& result) {
    const std::string& w = result.warning;
    // The length check runs before the subtraction below it, which would wrap around for a text
    // shorter than the ending. It also rejects a text in which the start and the ending would
    // overlap.
    if (w.rfind(kWarningStart, 0) != 0 || w.size() < kWarningStart.size() + kWarningEnd.size() ||
        w.compare(w.size() - kWarningEnd.size(), kWarningEnd.size(), kWarningEnd) != 0) {
      return "unexpected form: " + w;
    }
    // With the start, then "timed out", then the ending, this skips the start and takes the 9
    // characters left, giving "timed out".
    return w.substr(kWarningStart.size(), w.size() - kWarningStart.size() - kWarningEnd.size());
  }
};

TEST_F(SignOutTest, RevokesWithTheStoredRefreshTokenAndTheChosenScope) {
  service.set_default("POST", std::string(kLogout), StandInReply::empty(204));
  for (bool all : {true, false}) {
    SCOPED_TRACE(all);
    sign_in_again(credentials);
    auto result = sign_out_blocking(all);
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_TRUE(result->server_revoked);
    EXPECT_EQ(result->warning, "");
    EXPECT_TRUE(signed_out());
    const auto sent = service.requests_to("POST", kLogout).back();
    // The body is compared as text, so the order of the keys and the absence of spaces count as
    // well as the values.
    EXPECT_EQ(sent.body, "{\"refresh_token\":\"" + std::string(credentials.refresh_token.view()) +
                             "\",\"all_devices\":" + (all ? "true" : "false") + "}");
    EXPECT_EQ(bearer_of(sent), "Bearer " + std::string(credentials.access_token.view()));
    EXPECT_TRUE(testing::proof_verifies(sent, session.installation.public_key, session.sid));
  }
  EXPECT_EQ(serialize_logout_result({.server_revoked = true, .warning = ""}),
            "{\"server_revoked\":true,\"warning\":\"\"}");
}

TEST_F(SignOutTest, OfflineSignsOutLocallyWithAWarning) {
  StoredCredentials offline = credentials.clone();
  offline.gateway_url = SecretString("http://127.0.0.1:1");
  ASSERT_TRUE(save_stored_credentials(offline));
  ASSERT_TRUE(save_remembered_account(RememberedAccount{.email = SecretString("a@b.test"),
                                                        .gateway_url = SecretString("x"),
                                                        .passphrase = SecretString("p")}));
  auto result = sign_out_blocking(false);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_FALSE(result->server_revoked);
  EXPECT_NE(detail(*result).rfind("unexpected form", 0), 0u) << result->warning;
  EXPECT_TRUE(signed_out());
  auto remembered = load_remembered_account();
  ASSERT_TRUE(remembered.ok());
  EXPECT_TRUE(remembered->has_value()) << "sign-out leaves the remembered account";
}

TEST_F(SignOutTest, AnExpiredTokenIsRenewedOnceAndTheRenewalNeverStored) {
  renew_with_fresh_pairs();
  // The 401 answers the first logout and the 200 the second, so the revocation succeeds only if
  // the client renews its tokens and asks again.
  service.script("POST", std::string(kLogout), StandInReply::json(401, {{"error", "expired"}}));
  service.script("POST", std::string(kLogout), StandInReply::empty(200));
  auto result = sign_out_blocking(true);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_TRUE(result->server_revoked) << result->warning;
  auto sent = service.requests_to("POST", kLogout);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(service.count("POST", "/api/v1/auth/refresh"), 1u);
  // The second logout must carry the renewed pair in both places, the access token in the header
  // and the refresh token in the body.
  EXPECT_NE(bearer_of(sent[1]), bearer_of(sent[0]));
  EXPECT_NE(sent[1].json_body()["refresh_token"], sent[0].json_body()["refresh_token"]);
  EXPECT_TRUE(signed_out()) << "the renewed pair is not stored";
}

TEST_F(SignOutTest, RevocationFailuresEndUpInTheWarning) {
  struct Case {
    const char* name;
    StandInReply refresh;
    std::string detail_start;
  };
  const Case cases[] = {
      {"the renewal was spent elsewhere", StandInReply::json(409, {}),
       std::string(kRenewedMeanwhileText)},
      {"the renewal fails", StandInReply::json(403, {{"error", "revoked"}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in_again(credentials);
    service.set_default("POST", std::string(kLogout), StandInReply::json(401, {}));
    service.script("POST", "/api/v1/auth/refresh", c.refresh);
    // The requests of earlier cases stay in the count, so each case compares with its own start.
    // One more logout means that a failed renewal is not followed by a second attempt.
    const std::size_t logouts_before = service.count("POST", kLogout);
    auto result = sign_out_blocking(false);
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_FALSE(result->server_revoked);
    EXPECT_EQ(detail(*result).rfind(c.detail_start, 0), 0u) << result->warning;
    // Searching from position 0 matches only at the very start, so the result is npos unless
    // detail() rejected the form of the warning.
    EXPECT_EQ(detail(*result).rfind("unexpected form", 0), std::string::npos);
    EXPECT_EQ(service.count("POST", kLogout), logouts_before + 1);
    EXPECT_TRUE(signed_out());
    // The registry belongs to the process, so a cooldown left by this case's refresh would carry
    // over into the next one.
    process_cooldown_registry().clear_refresh_cooldown();
  }
}

TEST_F(SignOutTest, AlreadySignedOutSendsNoRequest) {
  ASSERT_TRUE(mark_signed_out());
  auto result = sign_out_blocking(true);
  ASSERT_TRUE(result.ok()) << result.error().message();
  // With no sign-in left there is nothing to revoke, which counts as revoked although the service
  // was never asked.
  EXPECT_TRUE(result->server_revoked);
  EXPECT_EQ(result->warning, "");
  EXPECT_TRUE(signed_out());
  EXPECT_TRUE(std::filesystem::exists(*signed_out_marker_path()));
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(SignOutTest, ALocalSignOutThatCannotFinishFailsButLeavesTheUserSignedOut) {
  // Valid JSON that is no credential record makes the local part fail at reading it, not at
  // opening the file.
  std::ofstream(home.program_dir() / "client_credentials.json") << "{\"not\":\"a record\"}";
  auto result = sign_out_blocking(false);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(),
            "credential record is invalid or an unsupported legacy format");
  EXPECT_TRUE(signed_out()) << "the marker is written first";
  // The local failure ends the sign-out before the revocation is tried.
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace velmor::app

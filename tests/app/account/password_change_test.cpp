// The account password change against the service stand-in: the sealed request, and what the
// device brings in step afterwards.
#include "velmor/app/account/password_change.hpp"

#include <gtest/gtest.h>

#include "fixtures/request_fixture.hpp"
#include "velmor/app/session/session_change_guard.hpp"
#include "velmor/core/crypto/account_auth_secret.hpp"
#include "velmor/core/records/remembered_account.hpp"
#include "velmor/testing/envelope_opener.hpp"
#include "velmor/testing/sign_in_stand_in.hpp"

namespace velmor::app {
namespace {

using nlohmann::json;
using testing::StandInReply;

constexpr std::string_view kPassword = "/api/v1/account/password";

class PasswordChangeTest : public SignedInTest {
 protected:
  void SetUp() override {
    credentials.email = SecretString("Someone@Example.test");
    credentials.account_auth_secret = SecretString("va1_old");
    SignedInTest::SetUp();
    environment.default_gateway_url = service.url();
    testing::StandInAccount account;
    account.sub = session.sub;
    testing::serve_account(service, account, "someone@example.test");
    // A default reply answers repeated posts, which the loop over several changes relies on. A
    // scripted reply takes precedence over it for one request.
    service.set_default("POST", std::string(kPassword), StandInReply::json(200, {{"ok", true}}));
  }

  Result<ClientStatus> change(std::string_view new_password = "new password") {
    return change_account_password(SecretString("old password"), SecretString(new_password),
                                   environment);
  }
  // Returns void because ASSERT_TRUE can be used only in a function that returns nothing. A second
  // call replaces the earlier record, so a loop can start each case from "old password" again.
  void remember(std::string email, std::string gateway, std::string password = "old password") {
    ASSERT_TRUE(save_remembered_account(RememberedAccount{.email = SecretString(email),
                                                          .gateway_url = SecretString(gateway),
                                                          .passphrase = SecretString(password)}));
  }
  // Folds three outcomes into one string, so a single EXPECT_EQ tells an unreadable record from an
  // absent one ("none") and from a wrong password.
  std::string remembered_password() {
    auto loaded = load_remembered_account();
    if (!loaded.ok()) return "unreadable: " + loaded.error().message();
    return loaded->has_value() ? std::string((*loaded)->passphrase.view()) : "none";
  }
  // An account password belongs to no vault, so the literal "account" stands where a vault id
  // would be. The label is left to the caller because the old and new envelopes differ in it.
  testing::EnvelopeExpectation expectation(std::string_view label) const {
    return {.account = session.sub,
            .vault = "account",
            .installation = session.installation.install_id,
            .label = label};
  }

  StatusEnvironment environment;
};

TEST_F(PasswordChangeTest, SendsOnlyTheTwoSealedPasswordsAndStoresTheNewAuthSecret) {
  auto status = change();
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_TRUE(status->logged_in);

  const auto sent = service.requests_to("POST", kPassword);
  ASSERT_EQ(sent.size(), 1u);
  // rfind with position 0 is a starts-with test. It looks at the raw body because parsing into
  // json loses the order in which the members were sent.
  EXPECT_EQ(sent[0].body.rfind(R"({"new_password_envelope":")", 0), 0u) << sent[0].body;
  const json body = sent[0].json_body();
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(bearer_of(sent[0]), "Bearer " + std::string(credentials.access_token.view()));
  EXPECT_TRUE(testing::proof_verifies(sent[0], session.installation.public_key, session.sid));
  // The labels share method and path and differ in the :old or :new suffix, so each envelope is
  // opened for its own role and a swapped pair would be noticed.
  const struct {
    const char* member;
    std::string_view label;
    std::string secret;
  } envelopes[] = {
      {"old_password_envelope", "POST /api/v1/account/password:old", "old password"},
      {"new_password_envelope", "POST /api/v1/account/password:new", "new password"},
  };
  for (const auto& e : envelopes) {
    SCOPED_TRACE(e.member);
    auto opened = testing::open_passphrase_envelope_for_tests(body[e.member].get<std::string>(),
                                                              expectation(e.label));
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(opened->secret.data()), opened->secret.size()),
        e.secret);
  }
  // Neither auth secret nor e-mail may appear in clear. The search text leaves out the first
  // letter, so it matches both "Someone@" and "someone@".
  EXPECT_EQ(sent[0].body.find("va1_"), std::string::npos);
  EXPECT_EQ(sent[0].body.find("omeone@"), std::string::npos);

  EXPECT_EQ(stored().account_auth_secret.view(),
            derive_account_auth_secret("Someone@Example.test", "new password").view());
}

TEST_F(PasswordChangeTest, OnlyTheRememberedSignInOfTheSameAccountTakesTheNewPassword) {
  struct Case {
    const char* name;
    std::string email;
    std::string gateway;
    std::string want;
  };
  // The e-mail is matched without regard to letter case, but the gateway must be the same text:
  // one added slash already makes it another sign-in, which keeps its old password.
  const Case cases[] = {
      {"the e-mail in another letter case", "SOMEONE@example.TEST", service.url(), "new password"},
      {"another e-mail", "someone.else@example.test", service.url(), "old password"},
      {"a gateway with a trailing slash", "someone@example.test", service.url() + "/",
       "old password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remember(c.email, c.gateway);
    auto status = change();
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_EQ(remembered_password(), c.want);
  }
  // remove() returns true only if the file existed, so this also proves there was a record to
  // delete. The change must then succeed without creating a new one.
  ASSERT_TRUE(std::filesystem::remove(*remembered_account_path()));
  ASSERT_TRUE(change().ok());
  EXPECT_EQ(remembered_password(), "none");
}

TEST_F(PasswordChangeTest, ASignInThatChangedDuringTheRequestIsLeftAsItIs) {
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    std::string_view text;
  };
  const Case cases[] = {
      {"signed out", [] { ASSERT_TRUE(mark_signed_out()); }, kSignedOutMeanwhileText},
      {"another vault selected",
       [this] {
         // Only the vault id differs here. The same account on the same installation still counts
         // as a changed sign-in.
         StoredCredentials other = credentials.clone();
         other.vault_id = SecretString("vlt_7d6c5b4a-3f21-4e0b-9c2a-0b9c2a4e5f6d");
         ASSERT_TRUE(save_stored_credentials(other));
       },
       kSignInChangedText},
      {"another installation",
       [this] {
         testing::TestSession fresh;
         ASSERT_TRUE(save_stored_credentials(fresh.credentials(service.url())));
       },
       kSignInChangedText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case: the credentials are written back, a marker left by "signed out" is
    // deleted, and the remembered password is reset. On the first pass there may be no marker, so
    // the result of remove() is not checked.
    ASSERT_TRUE(save_stored_credentials(credentials));
    std::filesystem::remove(*signed_out_marker_path());
    remember("someone@example.test", service.url());
    // The change to the store happens while the request is in flight, after the session was read
    // and before the 200 arrives. The service has therefore accepted the new password, which is
    // why the expected error starts with the "password changed" prefix. Capturing c by reference
    // works because change() uses up the reply within the same pass.
    service.script("POST", std::string(kPassword),
                   StandInReply::json(200, {}).before_reply([&](const auto&) { c.meanwhile(); }));
    auto status = change();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(),
              std::string(kPasswordChangedSessionNotUpdatedPrefix) + std::string(c.text));
    EXPECT_EQ(remembered_password(), "old password");
    auto loaded = load_stored_credentials();
    ASSERT_TRUE(loaded.ok());
    // After the signed-out case there may be no credentials to load, so the secret is compared
    // only when some are present.
    if (loaded->has_value()) {
      EXPECT_NE((*loaded)->account_auth_secret.view(),
                derive_account_auth_secret("Someone@Example.test", "new password").view());
    }
  }
}

TEST_F(PasswordChangeTest, FailuresBeforeTheServiceAcceptsChangeNothing) {
  remember("someone@example.test", service.url());
  service.script("POST", std::string(kPassword),
                 StandInReply::json(403, {{"error", "old password is wrong"}}));
  auto refused = change();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("old password is wrong"), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(stored().account_auth_secret.view(), "va1_old");
  EXPECT_EQ(remembered_password(), "old password");

  ASSERT_TRUE(mark_signed_out());
  // Counts requests to all paths, since the refused change above has already sent some. An equal
  // count afterwards shows that a signed-out change stops before it contacts the service.
  const std::size_t before = service.requests().size();
  auto signed_out = change();
  ASSERT_FALSE(signed_out.ok());
  EXPECT_EQ(signed_out.error().message(), kPasswordChangeNeedsSignInText);
  EXPECT_EQ(service.requests().size(), before);
}

TEST_F(PasswordChangeTest, ARememberedSignInThatCannotBeSavedSaysTheChangeWentThrough) {
  remember("someone@example.test", service.url());
  // A password the record writer cannot store (not UTF-8); the page could never send one, but
  // it reaches the save step as any other would.
  auto status = change("new \xff password");
  // The result is an error although the service and the stored session already have the new
  // password. The prefix tells the user so, and the two checks below pin the order: session first,
  // remembered sign-in last.
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), std::string(kPasswordChangedRememberedNotUpdatedPrefix) +
                                          "record text is not valid UTF-8");
  EXPECT_EQ(stored().account_auth_secret.view(),
            derive_account_auth_secret("Someone@Example.test", "new \xff password").view())
      << "the stored session was already updated";
  EXPECT_EQ(remembered_password(), "old password");
}

}  // namespace
}  // namespace velmor::app

// The admission check against the stand-in.
#include "velmor/app/account/admission_check.hpp"

#include <gtest/gtest.h>

#include "fixtures/request_fixture.hpp"
#include "velmor/testing/sign_in_stand_in.hpp"

namespace velmor::app {
namespace {

using nlohmann::json;
using testing::StandInReply;

constexpr std::string_view kStatusPath = "/api/v1/vault/status";
constexpr std::string_view kUnlockPath = "/api/v1/vault/account-unlock";

class AdmissionCheckTest : public SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    environment.default_gateway_url = service.url();
    environment.switchboard_secret = []() -> Result<SecretBytes> { return SecretBytes(32); };
    testing::StandInAccount account;
    account.sub = session.sub;
    account.vault_id = std::string(credentials.vault_id.view());
    testing::serve_account(service, account, "someone@example.test");
  }
  void store(void (*change)(StoredCredentials&)) {
    // The change is applied to a copy, so a later call starts again from the fixture's record and
    // not from the one stored last. The plain function pointer accepts lambdas without captures.
    StoredCredentials s = credentials.clone();
    change(s);
    ASSERT_TRUE(save_stored_credentials(s));
  }
  // The passphrase sealed into the status request, or "" when it carries none.
  std::string sealed_status_passphrase() {
    auto sent = service.requests_to("GET", kStatusPath);
    // Failures come back as text in angle brackets, which matches no expected passphrase and shows
    // the reason in the test output.
    if (sent.empty()) return "<no status request>";
    if (!sent.back().header(endpoints_header)) return "";
    // The envelope is opened against the account, vault, installation and request label it is
    // expected to be sealed for, so the result covers that binding as well as the passphrase.
    auto opened = testing::open_envelope_header(
        sent.back(), endpoints_header,
        testing::EnvelopeExpectation{.account = session.sub,
                                     .vault = credentials.vault_id.view(),
                                     .installation = credentials.install_id.view(),
                                     .label = "GET /api/v1/vault/status"});
    return opened ? *opened : "<" + opened.error() + ">";
  }
  static constexpr std::string_view endpoints_header = "X-Velmor-Vault-Passphrase";
  StatusEnvironment environment;
};

TEST_F(AdmissionCheckTest, ChoosesThePassphrase) {
  struct Case {
    const char* name;
    std::optional<std::string> argument;
    std::string saved;
    std::string account_secret;
    std::string sealed;  // into the status request
  };
  // With an account secret the unlock is refused (404), so the status request shows the
  // passphrase chosen; the account alone is admitted by the unlock.
  const Case cases[] = {
      {"the page's passphrase", "typed", "saved", "va1_secret", "typed"},
      {"an empty one from the page gives way to the saved one", "", "saved", "", "saved"},
      {"the saved one when the page sends none", std::nullopt, "saved", "va1_secret", "saved"},
      {"the account alone", std::nullopt, "", "va1_secret", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoredCredentials s = credentials.clone();
    s.vault_passphrase = SecretString(c.saved);
    s.account_auth_secret = SecretString(c.account_secret);
    ASSERT_TRUE(save_stored_credentials(s));
    // No argument and an empty argument stay distinct here: std::nullopt for a page that sends
    // nothing, an empty SecretString for one that sends an empty text. Both give way to the saved
    // passphrase.
    std::optional<SecretString> argument;
    if (c.argument) argument.emplace(*c.argument);
    // For the first row, sealed is "typed", so the unlock answers 404 and the check goes on with
    // the passphrase. For the last row, sealed is empty, so the unlock answers 200 and admits the
    // account by itself.
    if (!c.account_secret.empty()) {
      service.script("POST", std::string(kUnlockPath),
                     StandInReply::json(c.sealed.empty() ? 200 : 404, json::object()));
    }
    auto status = check_admission_blocking(std::move(argument), environment);
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_TRUE(status->server_ok) << status->server_error;
    EXPECT_EQ(sealed_status_passphrase(), c.sealed);
  }
}

TEST_F(AdmissionCheckTest, NoPassphraseAtAllSendsNothing) {
  store([](StoredCredentials& s) { s.vault_passphrase = SecretString(); });
  auto status = check_admission_blocking(std::nullopt, environment);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), kNoAdmissionPassphraseText);
  // The missing passphrase is found before the first request, so not even the health check goes
  // out.
  EXPECT_TRUE(service.requests().empty());
  ASSERT_TRUE(mark_signed_out());
  // Once signed out, a passphrase from the page does not help: the missing sign-in is reported
  // instead.
  status = check_admission_blocking(SecretString("p"), environment);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "Sign in again.");
}

TEST_F(AdmissionCheckTest, QueueFields) {
  struct Case {
    const char* name;
    StandInReply reply;
    bool queued;
    std::int64_t position, active, cap;
  };
  // The body's queued member decides, not the status: the last row is a 503 as well but is not
  // queued. A missing cap reads as -1, while a missing or non-numeric position, such as "x", reads
  // as 0.
  const Case cases[] = {
      {"admitted", StandInReply::json(200, {{"ok", true}}), false, 0, 0, -1},
      {"queued",
       StandInReply::json(503, {{"queued", true}, {"position", 4}, {"active", 9}, {"cap", 10}}),
       true, 4, 9, 10},
      {"queued without numbers", StandInReply::json(503, {{"queued", true}, {"position", "x"}}),
       true, 0, 0, -1},
      {"failed", StandInReply::json(503, {{"queued", false}}), false, 0, 0, -1},
  };
  store([](StoredCredentials& s) { s.vault_passphrase = SecretString("saved"); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.script("GET", std::string(kStatusPath), c.reply);
    auto status = check_admission_blocking(std::nullopt, environment);
    // Being queued, or refused with a 503, is a result and not an error of the call, so status is
    // ok in these rows.
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_EQ(status->queued, c.queued);
    EXPECT_EQ(status->queue_position, c.position);
    EXPECT_EQ(status->queue_active, c.active);
    EXPECT_EQ(status->queue_cap, c.cap);
  }
}

TEST_F(AdmissionCheckTest, FailuresBecomeLabelledWarningsInOrder) {
  store([](StoredCredentials& s) { s.vault_passphrase = SecretString("saved"); });
  // A 204 is a success code in HTTP, but the health check does not accept it and reports it as a
  // warning.
  service.set_default("GET", "/health", StandInReply::empty(204));
  service.set_default("GET", std::string(kStatusPath), StandInReply::json(500, {{"error", "x"}}));
  service.set_default("GET", "/api/v1/me", StandInReply::json(500, {{"error", "y"}}));
  auto status = check_admission_blocking(std::nullopt, environment);
  // The three failing requests do not fail the call. They clear server_ok and are joined with "; "
  // in server_error.
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_FALSE(status->server_ok);
  const std::string& w = status->server_error;
  const auto admission = w.find("; Vault admission could not be verified: ");
  const auto account = w.find("; Account state could not be verified: ");
  // The match at position 0 pins the health warning, which has no label, to the start of the text;
  // the admission warning follows it.
  EXPECT_EQ(w.rfind("Health check returned HTTP 204", 0), 0u) << w;
  EXPECT_NE(admission, std::string::npos) << w;
  EXPECT_GT(account, admission) << w;
  EXPECT_TRUE(status->vaults.empty());
  EXPECT_EQ(service.count("GET", "/api/v1/vaults"), 0u) << "no lists after a failed account read";
}

}  // namespace
}  // namespace velmor::app

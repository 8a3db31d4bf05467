// A build given no updater key, no updater origins and no passphrase key, as a build without the
// test hooks is by default (this binary links the build-info library without keys in place of
// the build's): it never asks the service about a release and never sends a sign-in.
#include <gtest/gtest.h>

#include "fixtures/request_fixture.hpp"
#include "velmor/app/account/account_action.hpp"
#include "velmor/app/session/account_epoch.hpp"
#include "velmor/app/status/active_release_check.hpp"
#include "velmor/app/updater/secure_updater_state.hpp"
#include "velmor/app/updater/update_check.hpp"
#include "velmor/core/build_keys.hpp"

namespace velmor::app {
namespace {

constexpr std::string_view kReleasePath = "/api/v1/releases/active";

// A newer release with complete metadata: a build with a key would offer it.
nlohmann::json newer_release() {
  return {{"id", "0b7f3c52-5c1e-4b8a-9d0e-2f6a1c3b4d5e"},
          {"version", "1.4.0"},
          {"download_url", "https://updates.velmor.invalid/velmor-1.4.0.tar.gz"},
          {"release_notes", "Fixes"},
          {"required", true},
          {"size_bytes", 1048576},
          {"checksum_sha256", std::string(64, 'a')},
          {"updater_signature", std::string(100, 's')},
          {"release_attestation_signature", std::string(100, 's')},
          {"updater_target", "linux-x86_64"}};
}

class NoKeysBuild : public SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    ASSERT_EQ(built_in_updater_public_key(), "");
    ASSERT_EQ(built_in_updater_origins(), "");
    ASSERT_EQ(built_in_passphrase_public_key(), "");
    service.set_default("GET", kReleasePath, testing::StandInReply::json(200, newer_release()));
  }
};

TEST_F(NoKeysBuild, TheStatusOffersNoReleaseAndShowsNoError) {
  const ReleaseCheck check = check_active_release(stored());
  EXPECT_FALSE(check.release.has_value());
  EXPECT_EQ(check.update_error, "");
  EXPECT_EQ(service.count("GET", kReleasePath), 0u);
}

TEST_F(NoKeysBuild, TheUpdateCheckSaysThisBuildCannotUpdateItselfAndAsksNothing) {
  SecureUpdaterState state;
  state.launch_reconciled = true;
  state.restart_ready = true;
  auto checked = client_check_update(state);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().message(),
            "Secure updates are disabled because this app was not built with an updater public "
            "key.");
  EXPECT_FALSE(state.restart_ready.load());
  EXPECT_FALSE(state.pending_update.has_value());
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(NoKeysBuild, SignInAndRegistrationRefuseBeforeAnythingIsSent) {
  StatusEnvironment environment;
  environment.default_gateway_url = service.url();
  environment.switchboard_secret = []() -> Result<SecretBytes> { return SecretBytes(32); };
  for (const AccountOperation operation :
       {AccountOperation::login, AccountOperation::registration}) {
    AccountActionRequest request;
    request.operation = operation;
    request.email = "someone@example.test";
    request.passphrase = SecretString("a long enough password");
    request.epoch = advance_account_epoch();
    if (operation == AccountOperation::registration) {
      request.legal_acceptance.emplace();
      request.legal_acceptance->terms_version = SecretString(kCurrentTermsVersion);
      request.legal_acceptance->terms_accepted = true;
      request.legal_acceptance->adult_attested = true;
    }
    auto status = run_account_action(std::move(request), environment);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(),
              "the Velmor server passphrase public key is not pinned in this client build");
  }
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace velmor::app

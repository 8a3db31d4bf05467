#pragma once
// A signed-in test user in a temporary HOME, with an in-memory credential store and a service
// stand-in on loopback; each test starts with an empty busy gate for the renewal path and an
// empty refreshed-pair slot.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "velmor/app/client/command_token_refresh.hpp"
#include "velmor/core/records/program_paths.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/core/session/cooldown_registry.hpp"
#include "velmor/platform/credential_store.hpp"
#include "velmor/testing/memory_credential_store.hpp"
#include "velmor/testing/service_stand_in.hpp"
#include "velmor/testing/temp_home.hpp"
#include "velmor/testing/test_session.hpp"

namespace velmor::app {

class SignedInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_refreshed_token_cache();
    process_cooldown_registry().clear_refresh_cooldown();
    ASSERT_TRUE(save_stored_credentials(credentials));
  }
  void TearDown() override { clear_refreshed_token_cache(); }

  // The stored session as a fresh command would load it.
  StoredCredentials stored() {
    auto loaded = load_stored_credentials();
    EXPECT_TRUE(loaded.ok());
    EXPECT_TRUE(loaded.ok() && loaded->has_value());
    return loaded.ok() && loaded->has_value() ? std::move(**loaded) : StoredCredentials{};
  }

  // Signs the test user in again after a sign-out: the record stored, the signed-out marker gone.
  void sign_in_again() {
    ASSERT_TRUE(save_stored_credentials(credentials));
    auto path = credentials_path();
    ASSERT_TRUE(path.ok());
    std::filesystem::remove(std::filesystem::path(*path).replace_extension("signed-out"));
  }

  // Answers renewals with a fresh pair of the same family.
  void renew_with_fresh_pairs() {
    service.set_default("POST", "/api/v1/auth/refresh",
                        testing::StandInReply::computed([this](const testing::RecordedRequest&) {
                          return testing::StandInReply::json(200, session.token_reply());
                        }));
  }

  testing::TempHome home;
  std::shared_ptr<testing::MemoryCredentialStore> store =
      std::make_shared<testing::MemoryCredentialStore>();
  platform::ScopedCredentialStoreOverride store_override{store};
  testing::ServiceStandIn service;
  testing::TestSession session;
  StoredCredentials credentials = session.credentials(service.url());
};

inline std::string bearer_of(const testing::RecordedRequest& request) {
  return request.header("authorization").value_or("");
}

}  // namespace velmor::app

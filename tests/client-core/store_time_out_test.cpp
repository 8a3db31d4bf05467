// A credential store that lets one call run out its deadline is not waited for again: every later
// save of the process takes the fallback key at once.
#include <gtest/gtest.h>

#include <chrono>

#include "velmor/core/records/stored_session.hpp"
#include "velmor/testing/record_fixture.hpp"
#include "velmor/testing/temp_home.hpp"
#include "velmor/testing/unanswering_secret_service.hpp"

namespace velmor {
namespace {

using Clock = std::chrono::steady_clock;

TEST(StoreTimeOut, ALaterSaveDoesNotWaitForTheStoreAgain) {
  // Before anything asks for the credential store: the probe finds this bus's service.
  testing::UnansweringSecretService service;
  ASSERT_TRUE(service.ready());
  testing::TempHome home;

  const auto first_start = Clock::now();
  ASSERT_TRUE(save_stored_credentials(testing::sample_session()));
  const auto first = Clock::now() - first_start;
  EXPECT_GE(first, std::chrono::milliseconds(1500)) << "the store was expected to time out";
  EXPECT_GT(service.calls(), 0u);

  const unsigned calls_before = service.calls();
  const auto second_start = Clock::now();
  ASSERT_TRUE(save_stored_credentials(testing::sample_session()));
  const auto second = Clock::now() - second_start;
  EXPECT_EQ(service.calls(), calls_before) << "the timed-out store was asked again";
  // Far below the store's deadline of about 2 s, however loaded the machine.
  EXPECT_LT(second, std::chrono::milliseconds(1000)) << "the later save waited for the store";

  // Both saves used the fallback key: the record reads back.
  auto loaded = load_stored_credentials();
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->email.view(), testing::sample_session().email.view());
}

}  // namespace
}  // namespace velmor

// The Secret Service binding: a real gnome-keyring when the test runner provides one, and a
// process without any session bus, which must settle on the fallback files at once.
#include "velmor/platform/credential_store.hpp"

#include <gtest/gtest.h>

#include "velmor/base/random.hpp"
#include "velmor/core/records/encrypted_record.hpp"
#include "velmor/core/records/stored_credentials.hpp"
#include "velmor/testing/child_process.hpp"
#include "velmor/testing/record_fixture.hpp"

namespace velmor {
namespace {

using platform::CredentialStoreFailure;

TEST(SecretServiceStore, WritesReadsReplacesAndRemovesEntries) {
  if (std::getenv("VELMOR_TEST_KEYRING") == nullptr) GTEST_SKIP() << "needs VELMOR_TEST_KEYRING";
  auto store = platform::system_credential_store();
  ASSERT_TRUE(store);
  EXPECT_EQ(store, platform::system_credential_store());  // one binding per process
  const std::string service = "velmor-test";
  const std::string entry = "entry-" + random_uuid_v4();

  auto missing = store->read(service, entry);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, CredentialStoreFailure::missing) << missing.error().message;

  ASSERT_TRUE(store->write(service, entry, "first secret"));
  ASSERT_TRUE(store->write(service, entry, "second secret"));  // replaces, never duplicates
  auto read = store->read(service, entry);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->view(), "second secret");
  // Entries are told apart by service as well as by name.
  auto other_service = store->read("velmor-test-other", entry);
  ASSERT_FALSE(other_service);
  EXPECT_EQ(other_service.error().kind, CredentialStoreFailure::missing);

  ASSERT_TRUE(store->remove(service, entry));
  auto gone = store->read(service, entry);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, CredentialStoreFailure::missing);
  auto remove_again = store->remove(service, entry);
  ASSERT_FALSE(remove_again);
  EXPECT_EQ(remove_again.error().kind, CredentialStoreFailure::missing);
}

TEST(SecretServiceStore, WithoutASessionBusTheClientKeepsItsKeysInFiles) {
  testing::TempHome home;
  auto json = encode_stored_credentials(testing::sample_session());
  ASSERT_TRUE(json);
  testing::ChildOptions options;
  options.stdin_text = std::string(json->view());
  options.timeout = std::chrono::seconds(20);  // a hang shows up as a timeout, not a stuck run
  auto saved = testing::run_harness({"credentials", "save"}, options);
  ASSERT_FALSE(saved.timed_out);
  ASSERT_EQ(saved.exit_code, 0) << saved.err;
  EXPECT_TRUE(std::filesystem::exists(home.program_dir() / "default-storage-key-fallback.key"));

  options.stdin_text.clear();
  auto loaded = testing::run_harness({"credentials", "load"}, options);
  ASSERT_FALSE(loaded.timed_out);
  ASSERT_EQ(loaded.exit_code, 0) << loaded.err;
  EXPECT_EQ(loaded.out, std::string(json->view()) + "\n");
}

}  // namespace
}  // namespace velmor

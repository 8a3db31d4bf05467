// Loading and saving the stored session, and the local sign-out through each of its states.
#include "velmor/core/records/stored_session.hpp"

#include <gtest/gtest.h>

#include "velmor/core/constants.hpp"
#include "velmor/core/records/account_vault_state.hpp"
#include "velmor/testing/child_process.hpp"
#include "velmor/testing/record_fixture.hpp"

namespace velmor {
namespace {

using testing::read_file;
using testing::write_file;

class StoredSessionTest : public testing::RecordTest {
 protected:
  std::filesystem::path record() const { return file("client_credentials.json"); }
  std::filesystem::path marker() const { return file("client_credentials.signed-out"); }
  bool has_key() const {
    return store_->contains(constants::kCredentialService, "default-storage-key-v2");
  }
  // A load that fails is reported as a test failure and also comes back as an empty optional, so a
  // caller that expects no state still fails.
  std::optional<AccountVaultState> vault_state(const StoredCredentials& s) {
    auto state = load_account_vault_state(*account_vault_state_location(s));
    EXPECT_TRUE(state) << state.error().message();
    return state ? std::move(*state) : std::nullopt;
  }
  // False means that no session is visible. An error also gives false, but the expectation inside
  // fails the test, so a broken record cannot pass for a signed-out one.
  bool loads_a_session() {
    auto loaded = load_stored_credentials();
    EXPECT_TRUE(loaded) << loaded.error().message();
    return loaded && loaded->has_value();
  }
};

TEST_F(StoredSessionTest, SignInSignOutAndSignInAgain) {
  // Never signed in.
  EXPECT_FALSE(loads_a_session());

  // Signed in.
  const StoredCredentials session = testing::sample_session();
  ASSERT_TRUE(save_stored_credentials(session));
  auto loaded = load_stored_credentials();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->refresh_token.view(), session.refresh_token.view());
  EXPECT_TRUE(vault_state(session));

  // Signed out: marker first, record and key gone, vault choice kept.
  write_file(file(".machine_pepper"), "pepper");
  store_->put(constants::kCredentialService, "default", "legacy");
  ASSERT_TRUE(mark_signed_out());
  EXPECT_EQ(read_file(marker()), "signed-out");
  EXPECT_FALSE(std::filesystem::exists(record()));
  EXPECT_FALSE(std::filesystem::exists(file("default-storage-key-fallback.key")));
  EXPECT_FALSE(std::filesystem::exists(file(".machine_pepper")));
  EXPECT_FALSE(has_key());
  EXPECT_FALSE(store_->contains(constants::kCredentialService, "default"));
  auto kept = vault_state(session);
  ASSERT_TRUE(kept);
  // The vault choice and both passphrases are still readable after the storage key has gone, so
  // they do not depend on it and the next sign-in can find them.
  EXPECT_EQ(kept->selected_vault_id.view(), session.vault_id.view());
  EXPECT_EQ(kept->vault_passphrases.size(), 2u);
  EXPECT_FALSE(loads_a_session());
  ASSERT_TRUE(mark_signed_out());  // again: nothing left to do

  // Signing in again: the saved session stays hidden until the sign-in removes the marker.
  ASSERT_TRUE(save_stored_credentials(session));
  // The marker outranks a newly saved record, and saving does not remove it. A sign-in has to
  // delete it after the save, or the user stays signed out.
  EXPECT_FALSE(loads_a_session());
  std::filesystem::remove(marker());
  EXPECT_TRUE(loads_a_session());
}

TEST_F(StoredSessionTest, SignOutWithNothingStoredWritesTheMarker) {
  ASSERT_TRUE(mark_signed_out());
  EXPECT_EQ(read_file(marker()), "signed-out");
  ASSERT_TRUE(mark_signed_out());
}

TEST_F(StoredSessionTest, SignOutOfAnUnopenableRecordHidesItAndKeepsIt) {
  ASSERT_TRUE(save_stored_credentials(testing::sample_session()));
  // Both copies of the key go, since either one would still open the record. Sign-out then reports
  // an error, yet it has written the marker, and it leaves the record it could not open in place.
  ASSERT_TRUE(store_->remove(constants::kCredentialService, "default-storage-key-v2"));
  std::filesystem::remove(file("default-storage-key-fallback.key"));
  auto out = mark_signed_out();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "credential storage key is missing; clear the session and sign in again");
  EXPECT_TRUE(std::filesystem::exists(marker()));
  EXPECT_TRUE(std::filesystem::exists(record()));
  // Interrupted sign-out: still signed out for every reader.
  EXPECT_FALSE(loads_a_session());
}

TEST_F(StoredSessionTest, MarkerHidesTheRecordWithoutReadingIt) {
  write_file(record(), "not a record at all");
  write_file(marker(), "anything");
  // Only the marker's existence counts, not its text. While it is there the broken record raises
  // no error; once it has gone the same record does.
  EXPECT_FALSE(loads_a_session());
  std::filesystem::remove(marker());
  auto loaded = load_stored_credentials();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(),
            "credential record is invalid or an unsupported legacy format");
}

TEST_F(StoredSessionTest, SaveWithoutAccountIdentityWritesNothing) {
  ASSERT_FALSE(std::filesystem::exists(dir()));
  // The identity is checked before anything is written: neither the folder nor a store entry may
  // exist afterwards.
  auto saved = save_stored_credentials(testing::sample_session(""));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "session token is missing user identity");
  EXPECT_FALSE(std::filesystem::exists(dir()));
  EXPECT_EQ(store_->size(), 0u);
}

TEST_F(StoredSessionTest, SaveWithEmptyPassphraseStoresTheMapAlone) {
  StoredCredentials s = testing::sample_session();
  // The sample session has a map entry besides vault_passphrase, and together they gave the two
  // passphrases in the sign-out test. With the single field empty only the map's entry is left.
  s.vault_passphrase = SecretString();
  ASSERT_TRUE(save_stored_credentials(s));
  auto state = vault_state(s);
  ASSERT_TRUE(state);
  ASSERT_EQ(state->vault_passphrases.size(), 1u);
  EXPECT_EQ(state->vault_passphrases.begin()->first.view(),
            "vlt_22222222-2222-4222-8222-222222222222");
}

TEST_F(StoredSessionTest, LoadNormalisesTheGatewayWithoutRewritingTheFile) {
  StoredCredentials s = testing::sample_session();
  // The saved address has a local host and a trailing slash and loads as the default gateway. Only
  // the loaded copy is changed, so the file keeps its bytes.
  s.gateway_url = SecretString("http://127.0.0.1:3000/");
  ASSERT_TRUE(save_stored_credentials(s));
  const std::string before = read_file(record());
  auto loaded = load_stored_credentials();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->gateway_url.view(), default_gateway_url());
  EXPECT_EQ(read_file(record()), before);
}

// Each harness run is a separate process, so the session passes from one to the next only through
// what was stored. The last run prints null for no session.
TEST_F(StoredSessionTest, HarnessSignOut) {
  auto json = encode_stored_credentials(testing::sample_session());
  testing::ChildOptions input;
  input.stdin_text = std::string(json->view());
  ASSERT_EQ(testing::run_harness({"credentials", "save"}, input).exit_code, 0);
  auto out = testing::run_harness({"signout"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_TRUE(std::filesystem::exists(marker()));
  EXPECT_FALSE(std::filesystem::exists(record()));
  EXPECT_EQ(testing::run_harness({"credentials", "load"}).out, "null\n");
}

}  // namespace
}  // namespace velmor

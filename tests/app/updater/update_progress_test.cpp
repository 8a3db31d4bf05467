// Update confirmations against the service stand-in: the request's exact body, and what an
// undelivered confirmation leaves behind (a journal record and a warning).
#include "velmor/app/updater/update_progress.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "fixtures/request_fixture.hpp"
#include "velmor/app/updater/secure_updater_state.hpp"
#include "velmor/app/updater/update_journal.hpp"
#include "velmor/base/hex.hpp"
#include "velmor/core/constants.hpp"

namespace velmor::app {
namespace {

constexpr std::string_view kProgressPath = "/api/v1/releases/progress";
constexpr std::string_view kReleaseId = "0b7f3c52-5c1e-4b8a-9d0e-2f6a1c3b4d5e";
// Ends with the opening parenthesis, so the failure text starts at exactly this length in a
// warning. The tests cut that text out by offset.
constexpr std::string_view kWarningPrefix =
    "The update action is safe, but operational confirmation failed (";
const UpdateConfirmation kVerified{100, UpdateTelemetryStatus::verified, std::nullopt};
const UpdateConfirmation kInstallFailed{100, UpdateTelemetryStatus::failed,
                                        UpdateTelemetryErrorCode::install_failed};

class UpdateProgressTest : public SignedInTest {
 protected:
  std::string saved_warning(std::string_view failure) const {
    return std::string(kWarningPrefix) + std::string(failure) +
           "). Velmor saved a content-free OS-protected retry.";
  }
  // A read error marks the test as failed but still returns an empty journal, so the caller can go
  // on without dereferencing an error result.
  DurableUpdateJournal journal() {
    auto j = read_update_journal_locked(state);
    EXPECT_TRUE(j.ok()) << (j ? "" : j.error().message());
    return j.ok() ? *j : DurableUpdateJournal{};
  }
  // The account binding computed here with OpenSSL's one-shot SHA-256.
  std::string expected_binding() const {
    std::string message = "velmor-updater-user-binding-v1";
    // Appended as a character of its own, because a zero byte inside a C string literal would end
    // the text there and never reach the hash.
    message.push_back('\0');
    message += session.sub;
    unsigned char digest[crypto_hash_sha256_BYTES];
    // message.size() counts the embedded zero byte, so the label, the zero and the subject are all
    // hashed.
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size());
    return hex_lower(digest);
  }

  SecureUpdaterState state;
};

TEST_F(UpdateProgressTest, BodyHasSortedMembersAndANullErrorCode) {
  service.set_default("POST", kProgressPath, testing::StandInReply::empty(204));
  ASSERT_TRUE(post_update_progress(stored(), kReleaseId, "linux-x86_64", kVerified).ok());
  ASSERT_TRUE(post_update_progress(stored(), kReleaseId, "linux-x86_64", kInstallFailed).ok());
  auto requests = service.requests_to("POST", kProgressPath);
  ASSERT_EQ(requests.size(), 2u);
  // The body is compared as one string, so member order, spacing and the explicit null all count.
  // A confirmation without an error code must still send the member.
  EXPECT_EQ(requests[0].body, R"({"error_code":null,"progress_percent":100,"release_id":")" +
                                  std::string(kReleaseId) +
                                  R"(","status":"verified","updater_target":"linux-x86_64"})");
  EXPECT_EQ(requests[1].body,
            R"({"error_code":"install_failed","progress_percent":100,"release_id":")" +
                std::string(kReleaseId) +
                R"(","status":"failed","updater_target":"linux-x86_64"})");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_TRUE(testing::proof_verifies(requests[0], session.installation.public_key, session.sid));
}

TEST_F(UpdateProgressTest, BindingIsTheSha256OfLabelZeroAndSubject) {
  auto binding = update_user_binding(stored());
  ASSERT_TRUE(binding.ok());
  EXPECT_EQ(*binding, expected_binding());
  EXPECT_EQ(binding->size(), 64u);

  StoredCredentials no_subject = stored();
  // The token carries a session id but no subject. Without a subject there is nothing to bind to,
  // and the call must refuse instead of hashing an empty one.
  no_subject.access_token = SecretString(testing::make_session_token({{"sid", "s"}}));
  auto refused = update_user_binding(no_subject);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), kUpdateBindingUnavailableText);
}

TEST_F(UpdateProgressTest, DeliveredConfirmationTouchesNeitherJournalNorWarning) {
  service.set_default("POST", kProgressPath, testing::StandInReply::json(200, {{"ok", true}}));
  // Set beforehand so that clearing the warning would be noticed as well as overwriting it.
  set_recovery_warning(state, "an older warning");
  EXPECT_EQ(confirm_update_progress(state, stored(), kReleaseId, "linux-x86_64", kVerified),
            std::nullopt);
  EXPECT_EQ(recovery_warning(state), "an older warning");
  EXPECT_TRUE(journal().records.empty());
}

TEST_F(UpdateProgressTest, UndeliveredConfirmationIsJournalledOncePerRelease) {
  service.set_default("POST", kProgressPath,
                      testing::StandInReply::json(500, {{"error", "progress store down"}}));
  auto first = confirm_update_progress(state, stored(), kReleaseId, "linux-x86_64", kVerified);
  ASSERT_TRUE(first.has_value());
  // The cut stops at the first ")." after the prefix. The parenthesis in "Server error (500):
  // progress" is followed by a colon, so it does not end the text early.
  const std::string failure =
      first->substr(kWarningPrefix.size(), first->find(").") - kWarningPrefix.size());
  // rfind with position 0 can match only at the start, which leaves whatever follows the service's
  // message free to vary.
  EXPECT_EQ(failure.rfind("Server error (500): progress store down", 0), 0u) << *first;
  EXPECT_EQ(*first, saved_warning(failure));
  EXPECT_EQ(recovery_warning(state), first);

  auto records = journal().records;
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].schema, 2);
  EXPECT_EQ(records[0].user_binding, expected_binding());
  EXPECT_EQ(records[0].release_id, kReleaseId);
  EXPECT_EQ(records[0].updater_target, "linux-x86_64");
  EXPECT_EQ(records[0].install_id, session.installation.install_id);
  EXPECT_EQ(std::get<UpdateConfirmation>(records[0].recovery), kVerified);
  EXPECT_EQ(records[0].record_id.size(), 36u);
  // Index 14 is the first digit of the third group: 8 digits, a hyphen, 4 digits and a hyphen come
  // before it.
  EXPECT_EQ(records[0].record_id[14], '4');  // a version-4 UUID

  // A second undelivered confirmation of the same release replaces the first record.
  ASSERT_TRUE(confirm_update_progress(state, stored(), kReleaseId, "linux-x86_64", kInstallFailed));
  records = journal().records;
  ASSERT_EQ(records.size(), 1u);
  // The count of one would also hold if the second confirmation had been dropped. The new content
  // shows that the later one wins.
  EXPECT_EQ(std::get<UpdateConfirmation>(records[0].recovery), kInstallFailed);
}

TEST_F(UpdateProgressTest, UnsavedRetryIsNamedInTheWarning) {
  service.set_default("POST", kProgressPath, testing::StandInReply::json(503, {{"error", "busy"}}));
  // This form of the warning goes on with ") and" after the failure, so the cut needs another end
  // mark than the saved form. The failure text is copied into the expected string, which pins only
  // the words around it.
  auto failure_of = [](const std::string& warning) {
    return warning.substr(kWarningPrefix.size(), warning.find(") and") - kWarningPrefix.size());
  };
  const std::string tail = "). Retry update reporting before closing Velmor.";

  // No readable account identity.
  StoredCredentials no_subject = stored();
  // Keeps the real session id, so the missing subject is the one difference from the usual
  // credentials.
  no_subject.access_token = SecretString(testing::make_session_token({{"sid", session.sid}}));
  auto identity = confirm_update_progress(state, no_subject, kReleaseId, "linux-x86_64", kVerified);
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(*identity, std::string(kWarningPrefix) + failure_of(*identity) +
                           ") and its OS-protected retry could not be saved (" +
                           std::string(kUpdateBindingUnavailableText) + tail);

  // A release id that is no UUID fails the record's own checks.
  auto bad_id = confirm_update_progress(state, stored(), "not-a-uuid", "linux-x86_64", kVerified);
  ASSERT_TRUE(bad_id.has_value());
  EXPECT_NE(bad_id->find("could not be saved (The OS-protected updater recovery record has invalid "
                         "identifiers." +
                         tail),
            std::string::npos)
      << *bad_id;

  // The credential store refuses the write.
  store->fail_writes(platform::CredentialStoreFailure::other);
  auto refused = confirm_update_progress(state, stored(), kReleaseId, "linux-x86_64", kVerified);
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(
      refused->find("could not be saved (The OS credential store rejected updater recovery: "),
      std::string::npos)
      << *refused;
  // All three attempts share one state, and the warning left in it is that of the last.
  EXPECT_EQ(recovery_warning(state), refused);
  // Covers the whole test: none of the three attempts may leave a record, not even a partial one.
  EXPECT_TRUE(journal().records.empty());
}

}  // namespace
}  // namespace velmor::app

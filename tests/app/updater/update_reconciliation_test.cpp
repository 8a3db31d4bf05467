// Reconciliation of the recovery journal and the recovery status, against the service stand-in:
// what is sent for each kind of record, what stays, and the warning the page is shown.
#include "velmor/app/updater/update_reconciliation.hpp"

#include <gtest/gtest.h>

#include "reconciliation_fixture.hpp"
#include "velmor/core/constants.hpp"

namespace velmor::app {
namespace {

TEST(PlanConfirmations, Table) {
  DurableUpdateRecord install;
  // The second version is the one the install should lead to. Running 1.2.7 means it took, and
  // running 1.2.6 means it did not, so the plan is then a single install_failed.
  install.recovery = InstallPending{"1.2.6", "1.2.7"};
  DurableUpdateRecord telemetry;
  // A telemetry record already holds its confirmation, so it is planned unchanged. The unrelated
  // running version 9.9.9 in its row shows that the version plays no part.
  const UpdateConfirmation failed{0, Status_::failed, Code::verification_failed};
  telemetry.recovery = failed;
  const UpdateConfirmation verified{100, Status_::verified, std::nullopt};
  const UpdateConfirmation installed{100, Status_::installed, std::nullopt};
  const UpdateConfirmation install_failed{100, Status_::failed, Code::install_failed};
  const struct {
    const char* name;
    const DurableUpdateRecord& record;
    std::optional<Status_> recorded;
    const char* running;
    std::vector<UpdateConfirmation> plan;
  } cases[] = {
      {"telemetry", telemetry, std::nullopt, "9.9.9", {failed}},
      {"already installed", install, Status_::installed, "1.2.6", {}},
      {"still the old version", install, std::nullopt, "1.2.6", {install_failed}},
      {"old version, service saw verified", install, Status_::verified, "1.2.6", {install_failed}},
      {"new version, service saw verified", install, Status_::verified, "1.2.7", {installed}},
      {"new version, nothing recorded", install, std::nullopt, "1.2.7", {verified, installed}},
      {"new version, service saw failed", install, Status_::failed, "1.2.7", {verified, installed}},
  };
  for (const auto& c : cases) {
    // The order within a plan counts: verified goes before installed. Verified is left out only
    // when the service already has it, so a recorded failure starts again from verified.
    EXPECT_EQ(plan_confirmations(c.record, c.recorded, c.running), c.plan) << c.name;
  }
}

TEST_F(Reconciliation, EmptyJournalAtLaunchNeedsNoSessionAndClearsTheWarning) {
  ASSERT_TRUE(mark_signed_out());
  // With no session, any step that needed the account would leave the sign-in text here. The
  // cleared warning shows that an empty journal is settled before that.
  set_recovery_warning(state, "old warning");
  run_launch_reconciliation(state, "1.2.6");
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(recovery_warning(state), std::nullopt);
  EXPECT_TRUE(state.launch_reconciled.load());
  auto status = client_update_telemetry_status(state);
  ASSERT_TRUE(status.ok()) << status.error().message();
  // Comparing the serialized text pins the member order and shows that a missing warning is
  // written as null, not left out.
  EXPECT_EQ(serialize_update_recovery_status(*status),
            R"({"pending_recovery":false,"warning":null,"restart_ready":false,)"
            R"("launch_reconciled":true,"rollback_needed":false})");
}

TEST_F(Reconciliation, SignedOutLaunchKeepsTheRecordsAndSaysWhy) {
  add(installed_to(1, "1.2.6"));
  ASSERT_TRUE(mark_signed_out());
  run_launch_reconciliation(state, "1.2.6");
  EXPECT_TRUE(service.requests().empty());
  // One record is enough to make the session necessary, so the warning is set here where the empty
  // journal cleared it.
  EXPECT_EQ(recovery_warning(state), std::string(kReconcileSignInText));
  // The flag says that the launch pass has run, not that it delivered anything. The record is
  // still in the journal.
  EXPECT_TRUE(state.launch_reconciled.load());
  EXPECT_EQ(journal().size(), 1u);
}

// The running version is 1.2.6 in each case. A target of 1.2.6 therefore stands for an install
// that took, and 1.2.7 for one that did not, which is the one case that asks for a rollback.
TEST_F(Reconciliation, InstallRecordOutcomes) {
  progress_accepted();
  const struct {
    const char* name;
    testing::StandInReply recorded;
    std::string target;
    std::vector<std::string> sent;
    bool rollback;
  } cases[] = {
      {"new version, nothing recorded",
       testing::StandInReply::json(200, nullptr),
       "1.2.6",
       {"100 verified", "100 installed"},
       false},
      {"new version, verified recorded",
       testing::StandInReply::json(200, {{"status", "verified"}, {"at", 1}}),
       "1.2.6",
       {"100 installed"},
       false},
      {"already installed",
       testing::StandInReply::json(200, {{"status", "installed"}}),
       "1.2.6",
       {},
       false},
      {"install did not take",
       testing::StandInReply::json(200, nullptr),
       "1.2.7",
       {"100 failed install_failed"},
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new state per case keeps the warning and the rollback flag of one case out of the next.
    // The journal lives in the shared credential store instead, so each case has to leave it
    // empty.
    SecureUpdaterState fresh;
    const std::size_t before = service.count("POST", kConfirmationPath);
    ASSERT_TRUE(journal_append_record(fresh, installed_to(++n, c.target)).ok());
    service.script("GET", kStatusPath, c.recorded);
    // An old warning is put in place so that its absence afterwards shows a successful pass
    // clearing it.
    set_recovery_warning(fresh, "old warning");
    auto done = reconcile_update_journal(fresh, "1.2.6");
    ASSERT_TRUE(done.ok()) << c.name << ": " << done.error().message();
    auto sent = confirmations();
    EXPECT_EQ(std::vector<std::string>(sent.begin() + static_cast<long>(before), sent.end()),
              c.sent)
        << c.name;
    EXPECT_TRUE(read_update_journal_locked(fresh)->records.empty()) << c.name;
    EXPECT_EQ(recovery_warning(fresh), std::nullopt) << c.name;
    EXPECT_EQ(fresh.rollback_needed.load(), c.rollback) << c.name;
  }
  auto asked = service.requests_to("GET", kStatusPath);
  ASSERT_FALSE(asked.empty());
  // The release is named in the query, and its id comes from the record, not from the running
  // version.
  EXPECT_EQ(asked[0].target,
            "/api/v1/releases/download-status?release_id=" + std::string(kAppliedReleaseId));
}

TEST_F(Reconciliation, TelemetryRecordIsSentWithoutAStatusQuery) {
  progress_accepted();
  add(record(1, UpdateConfirmation{0, Status_::failed, Code::release_changed}));
  set_recovery_warning(state, "old warning");
  ASSERT_TRUE(reconcile_update_journal(state, "1.2.6").ok());
  EXPECT_EQ(confirmations(), std::vector<std::string>{"0 failed release_changed"});
  // The confirmation to send is complete in the record, so the service's recorded status would
  // change nothing.
  EXPECT_EQ(service.count("GET", kStatusPath), 0u);
  EXPECT_TRUE(journal().empty());
  EXPECT_EQ(recovery_warning(state), std::nullopt);
  EXPECT_TRUE(state.rollback_needed.load());  // a telemetry record of a failure
}

TEST_F(Reconciliation, RecordsThatCannotBeSentStayAndAreSummed) {
  progress_accepted();
  DurableUpdateRecord other_account = installed_to(1, "1.2.6");
  // Has the 64 digits of a real binding but not this account's value. The installation id is left
  // as it was, so the record counts as pending here and is refused only for its account.
  other_account.user_binding = std::string(64, 'e');
  add(other_account);
  const std::string summary =
      "1 update confirmation(s) remain pending. A pending update confirmation belongs to a "
      "different signed-in account. Retry when the matching account and Velmor server are "
      "available.";
  auto done = reconcile_update_journal(state, "1.2.6");
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().message(), summary);
  EXPECT_EQ(recovery_warning(state), summary);
  // The account is compared before anything is sent, so not even the status query goes out under
  // the wrong session.
  EXPECT_TRUE(service.requests().empty());
  auto status = client_update_telemetry_status(state);
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->pending_recovery);
  EXPECT_EQ(status->warning, summary);

  // Another platform, an unreadable status: each named once, in order.
  DurableUpdateRecord other_platform = installed_to(3, "1.2.6");
  // Undelivered records are kept one per release, so each added record needs a release id of its
  // own to stand beside the others.
  other_platform.release_id = "1b7f3c52-5c1e-4b8a-9d0e-2f6a1c3b4d5e";
  // Picks whichever target is not the one this test was built for, so the mismatch holds on Linux
  // and Windows alike.
  other_platform.updater_target =
      release_target() == "windows-x86_64" ? "linux-x86_64" : "windows-x86_64";
  add(other_platform);
  DurableUpdateRecord unreadable = installed_to(4, "1.2.6");
  unreadable.release_id = "2b7f3c52-5c1e-4b8a-9d0e-2f6a1c3b4d5e";
  add(unreadable);
  // A bare JSON string is neither null, meaning nothing recorded, nor an object with a status, so
  // it must be reported and not read as "verified".
  service.script("GET", kStatusPath, testing::StandInReply::json(200, "verified"));
  auto three = reconcile_update_journal(state, "1.2.6");
  ASSERT_FALSE(three.ok());
  // The first record is still in the journal from the pass above, which makes three. The reasons
  // follow the order in which the records were added.
  EXPECT_EQ(three.error().message(),
            "3 update confirmation(s) remain pending. A pending update confirmation belongs to a "
            "different signed-in account. A pending update confirmation targets a different "
            "platform. The server could not read a pending update confirmation (The server "
            "returned an invalid updater confirmation state.). Retry when the matching account "
            "and Velmor server are available.");
  // A record that could not be judged says nothing about whether the install failed, so it must
  // not ask for a rollback.
  EXPECT_FALSE(state.rollback_needed.load());
}

TEST_F(Reconciliation, RecordsOfEarlierInstallationsAreNeitherSentNorPending) {
  progress_accepted();
  // An earlier sign-in of this account, and one of another account: both another installation.
  DurableUpdateRecord earlier = installed_to(1, "1.2.6");
  earlier.install_id = "ins_" + std::string(64, 'd');
  DurableUpdateRecord other_account =
      record(2, UpdateConfirmation{0, Status_::failed, Code::release_changed});
  // This record reports a failure, which would raise the rollback flag if it belonged to this
  // installation. The flag staying false below shows that foreign records are left out of that
  // decision too.
  other_account.install_id = "ins_" + std::string(64, 'e');
  other_account.user_binding = std::string(64, 'e');
  add(earlier);
  add(other_account);
  set_recovery_warning(state, "old warning");
  run_launch_reconciliation(state, "1.2.6");
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(recovery_warning(state), std::nullopt);
  EXPECT_FALSE(state.rollback_needed.load());
  // Skipped records are kept as they were, not deleted, although the warning is cleared as if the
  // journal were empty.
  EXPECT_EQ(journal(), (std::vector<DurableUpdateRecord>{earlier, other_account}));
  auto status = client_update_telemetry_status(state);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_FALSE(status->pending_recovery);
  EXPECT_EQ(status->warning, std::nullopt);

  // A record of this installation is pending; the summary counts only such records.
  add(record(3, UpdateConfirmation{0, Status_::failed, Code::verification_failed}));
  // The journal now holds three records, but only the last is of this installation, so the summary
  // below says 1.
  EXPECT_TRUE(client_update_telemetry_status(state)->pending_recovery);
  service.script("POST", kConfirmationPath, testing::StandInReply::json(503, {{"error", "down"}}));
  auto done = client_retry_update_telemetry(state);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().message().rfind(
                "1 update confirmation(s) remain pending. The server could not verify a pending "
                "update confirmation (",
                0),
            0u)
      << done.error().message();
  EXPECT_EQ(service.count("POST", kConfirmationPath), 1u);

  // Signed out, no record can be delivered.
  ASSERT_TRUE(mark_signed_out());
  // Pending means deliverable in the current session, so signing out turns it off without the
  // records being delivered.
  EXPECT_FALSE(client_update_telemetry_status(state)->pending_recovery);
}

TEST_F(Reconciliation, FailedSendKeepsOnlyThatRecord) {
  DurableUpdateRecord first = record(1, UpdateConfirmation{100, Status_::verified, std::nullopt});
  DurableUpdateRecord second = installed_to(2, "1.2.6");
  second.release_id = "1b7f3c52-5c1e-4b8a-9d0e-2f6a1c3b4d5e";
  add(first);
  add(second);
  // The scripted reply is spent on the first POST, which belongs to the first record. The default
  // replies then answer for the second.
  service.script("POST", kConfirmationPath, testing::StandInReply::json(500, {{"error", "down"}}));
  progress_accepted();
  service.set_default("GET", kStatusPath, testing::StandInReply::json(200, nullptr));
  auto done = reconcile_update_journal(state, "1.2.6");
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().message().rfind(
                "1 update confirmation(s) remain pending. The server could not verify a pending "
                "update confirmation (",
                0),
            0u)
      << done.error().message();
  // One failed send does not end the pass: the second record is still confirmed and removed, and
  // the first waits for a retry.
  EXPECT_EQ(journal(), std::vector<DurableUpdateRecord>{first});
}

TEST_F(Reconciliation, InstallWaitingForItsRestartIsLeftToTheNewVersion) {
  progress_accepted();
  const DurableUpdateRecord applied = installed_to(1, "1.2.7");
  add(applied);
  // Marks the install as applied by this process and waiting for its restart. Without the mark,
  // the old version still running would look like an install that did not take.
  set_applied_record(state, applied.record_id);
  auto done = client_retry_update_telemetry(state);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().message(),
            "1 update confirmation(s) remain pending. A pending update confirmation waits for "
            "Velmor to restart. Retry when the matching account and Velmor server are "
            "available.");
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(journal(), std::vector<DurableUpdateRecord>{applied});
  EXPECT_FALSE(state.rollback_needed.load());

  // The next launch, as the new version, confirms it.
  SecureUpdaterState next_launch;
  service.script("GET", kStatusPath, testing::StandInReply::json(200, nullptr));
  run_launch_reconciliation(next_launch, "1.2.7");
  EXPECT_EQ(confirmations(), (std::vector<std::string>{"100 verified", "100 installed"}));
  EXPECT_TRUE(journal().empty());
  EXPECT_EQ(recovery_warning(next_launch), std::nullopt);
}

TEST_F(Reconciliation, StatusOfABrokenJournalIsItsText) {
  // Written straight to the store because records is a string here, not a list.
  store->put(constants::kCredentialService, constants::kUpdaterJournalEntry,
             R"({"schema":1,"records":"x"})");
  auto status = client_update_telemetry_status(state);
  // The status fails as a whole, so a journal that cannot be read is not reported as having
  // nothing pending.
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "The OS-protected updater recovery journal is invalid.");
}

}  // namespace
}  // namespace velmor::app

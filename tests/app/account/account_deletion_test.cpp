// Account deletion through the command table, with the real bridge in the test process and the
// service stand-in: the receipt, the reply the page sees, and the local clean-up.
#include "velmor/app/account/account_deletion.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fixtures/bridge_fixture.hpp"
#include "velmor/app/commands/command_table.hpp"
#include "velmor/app/session/account_epoch.hpp"
#include "velmor/core/records/account_vault_state.hpp"
#include "velmor/core/records/deletion_receipt.hpp"
#include "velmor/core/records/encrypted_record.hpp"
#include "velmor/core/records/program_paths.hpp"
#include "velmor/core/records/remembered_account.hpp"
#include "velmor/core/routing/routing_files.hpp"
#include "velmor/core/session/session_refresh_lock.hpp"
#include "velmor/testing/record_fixture.hpp"
#include "velmor/testing/sign_in_stand_in.hpp"

namespace velmor::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::StandInReply;

constexpr std::string_view kDelete = "/api/v1/account/delete";
// Kept as text and not built as a tree, because the test compares the page's reply character by
// character, including the order of its members.
constexpr std::string_view kAccepted =
    R"({"status_token":"stk_capability","receipt":{"receipt_id":"rcpt_1","state":"pending"},"purge_after":"2027-01-01"})";
// The accepted reply without its status token and otherwise unchanged. An exact match also proves
// that no local_warning was added.
constexpr std::string_view kAcceptedForThePage =
    R"({"receipt":{"receipt_id":"rcpt_1","state":"pending"},"purge_after":"2027-01-01"})";

// Starts each test with everything a deletion has to remove: a stored session, a remembered
// account, a vault state file and a routing file. The two helpers below then check that all of it
// is kept or all of it is gone.
class AccountDeletionTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    environment.default_gateway_url = service.url();
    ASSERT_TRUE(save_remembered_account(
        RememberedAccount{.email = SecretString("someone@example.test"),
                          .gateway_url = SecretString(service.url()),
                          .passphrase = SecretString("remembered password")}));
    auto location = account_vault_state_location(credentials);
    ASSERT_TRUE(location.ok());
    vault_state_file = location->path;
    auto routing = account_routing_path();
    ASSERT_TRUE(routing.ok());
    routing_file = *routing;
    // Only the presence of this file matters to the tests, so its content is a plain placeholder.
    testing::write_file(routing_file, "sealed routing state");
    // Makes sure the file is there to begin with; otherwise its absence after a clean-up would
    // prove nothing.
    ASSERT_TRUE(std::filesystem::exists(vault_state_file));
  }

  CommandAnswer delete_account(std::string_view password = "account password") {
    return call("client_delete_account", {{"passphrase", password}});
  }

  // A record that cannot be read counts as not stored, the same as an absent one.
  bool session_stored() {
    auto loaded = load_stored_credentials();
    return loaded.ok() && loaded->has_value();
  }
  bool remembered_stored() {
    auto loaded = load_remembered_account();
    return loaded.ok() && loaded->has_value();
  }
  // Whether nothing this device kept for the account was removed.
  void expect_nothing_cleaned() {
    EXPECT_TRUE(session_stored());
    EXPECT_TRUE(remembered_stored());
    EXPECT_TRUE(std::filesystem::exists(vault_state_file));
    EXPECT_TRUE(std::filesystem::exists(routing_file));
  }
  // Checks more than the loaders report, since those also say no on a failed read: the signed-out
  // marker must exist and the remembered account's file must be gone from the disk.
  void expect_everything_cleaned() {
    EXPECT_FALSE(session_stored());
    EXPECT_TRUE(std::filesystem::exists(*signed_out_marker_path()));
    EXPECT_FALSE(remembered_stored());
    EXPECT_FALSE(std::filesystem::exists(*remembered_account_path()));
    EXPECT_FALSE(std::filesystem::exists(vault_state_file));
    EXPECT_FALSE(std::filesystem::exists(routing_file));
  }

  // Both paths are worked out in SetUp while the session is stored, and kept, because the clean-up
  // removes the session they belong to.
  std::filesystem::path vault_state_file;
  std::filesystem::path routing_file;
};

TEST_F(AccountDeletionTest, AnAcceptedDeletionSavesTheReceiptAndForgetsTheAccount) {
  // Gives the bridge a ready phase to lose, so that the signed-out phase at the end is the work of
  // the deletion.
  ASSERT_TRUE(run(activate_bridge_session(bridge())).ok());
  service.script("POST", kDelete, StandInReply::text(200, std::string(kAccepted)));
  const std::uint64_t epoch_before = account_epoch();

  auto answer = delete_account();
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->text(), kAcceptedForThePage) << "members kept in order, the capability gone";

  const auto sent = service.requests_to("POST", kDelete);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"passphrase":"account password"})");
  // The request is made as the stored session: its access token is the bearer, and the proof must
  // verify with the installation's public key and the session's id.
  EXPECT_EQ(bearer_of(sent[0]), "Bearer " + std::string(credentials.access_token.view()));
  EXPECT_TRUE(testing::proof_verifies(sent[0], session.installation.public_key, session.sid));

  auto receipt = load_deletion_receipt();
  ASSERT_TRUE(receipt.ok() && receipt->has_value());
  EXPECT_EQ((*receipt)->gateway_url, service.url());
  EXPECT_EQ((*receipt)->receipt_id, "rcpt_1");
  // The token withheld from the page is kept in the saved receipt, together with the gateway that
  // issued it.
  EXPECT_EQ((*receipt)->status_token, "stk_capability");

  expect_everything_cleaned();
  EXPECT_EQ(phase(), BridgePhaseKind::signed_out);
  EXPECT_TRUE(bridge()->signing_out.load());
  // A deletion advances the epoch exactly once, which makes account actions begun before it stale.
  EXPECT_EQ(account_epoch(), epoch_before + 1);
}

// None of these replies may count as an accepted deletion, even with status 200. Local data is
// removed only once both a receipt id and a status token have been read.
TEST_F(AccountDeletionTest, ARefusedOrMalformedReplyFailsAndCleansNothing) {
  struct Case {
    const char* name;
    StandInReply reply;
    std::string text;  // empty: any text
  };
  // The receipt id is looked for first: the blank reply lacks both values, and its expected error
  // is the one about the id. The cases about the status token therefore carry a proper id.
  const Case cases[] = {
      {"a receipt id that is a number",
       StandInReply::json(200, {{"receipt", {{"receipt_id", 7}}}, {"status_token", "stk"}}),
       std::string(kDeletionWithoutReceiptIdText)},
      {"no receipt", StandInReply::json(200, {{"status_token", "stk"}}),
       std::string(kDeletionWithoutReceiptIdText)},
      {"a receipt that is a text", StandInReply::json(200, {{"receipt", "rcpt_1"}}),
       std::string(kDeletionWithoutReceiptIdText)},
      {"an array reply", StandInReply::text(200, R"([{"receipt":{"receipt_id":"r"}}])"),
       std::string(kDeletionWithoutReceiptIdText)},
      {"a blank reply", StandInReply::empty(200), std::string(kDeletionWithoutReceiptIdText)},
      {"no status token", StandInReply::json(200, {{"receipt", {{"receipt_id", "rcpt_1"}}}}),
       std::string(kDeletionWithoutStatusTokenText)},
      {"a status token that is null",
       StandInReply::json(200,
                          {{"receipt", {{"receipt_id", "rcpt_1"}}}, {"status_token", nullptr}}),
       std::string(kDeletionWithoutStatusTokenText)},
      {"a reply that is not JSON", StandInReply::text(200, "accepted"), ""},
      {"a wrong password", StandInReply::json(403, {{"error", "wrong password"}}), ""},
      // Last: read as it stands, the reply would be accepted.
      {"a reply nested too deeply",
       StandInReply::text(200,
                          R"({"receipt":{"receipt_id":"rcpt_1"},"status_token":"stk","x":)" +
                              std::string(100000, '[') + std::string(100000, ']') + "}",
                          "application/json"),
       "invalid JSON in the service's reply: nested deeper than 256 levels"},
  };
  ASSERT_TRUE(run(activate_bridge_session(bridge())).ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case scripts its own reply just before the call, so the replies cannot be taken out of
    // turn.
    service.script("POST", kDelete, c.reply);
    auto answer = delete_account();
    ASSERT_FALSE(answer.ok());
    if (!c.text.empty()) {
      EXPECT_EQ(answer.error(), c.text);
    }
    // The tokens in these replies begin with stk, so this catches an error text that quotes the
    // reply and shows the capability to the page.
    EXPECT_EQ(answer.error().find("stk"), std::string::npos);
    expect_nothing_cleaned();
    // The bridge is not drained until the reply has been accepted, so a failed deletion leaves it
    // working for the next case.
    EXPECT_EQ(phase(), BridgePhaseKind::ready);
  }
  // Checked once after all the cases, since a receipt saved by any of them would still be there.
  auto receipt = load_deletion_receipt();
  ASSERT_TRUE(receipt.ok());
  EXPECT_FALSE(receipt->has_value());
}

TEST_F(AccountDeletionTest, WithoutASessionNothingIsSent) {
  ASSERT_TRUE(mark_signed_out());
  auto answer = delete_account();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), kDeletionNeedsSignInText);
  // Looks at all requests and not just deletions: the command stops before it contacts the service
  // at all.
  EXPECT_TRUE(service.requests().empty());
}

// The command does not judge the passphrase itself. The failure comes from the service's 403, and
// the recorded body shows that the request went out.
TEST_F(AccountDeletionTest, AnEmptyPasswordIsSentForTheServiceToJudge) {
  service.script("POST", kDelete, StandInReply::json(403, {{"error", "password required"}}));
  ASSERT_FALSE(delete_account("").ok());
  EXPECT_EQ(service.requests_to("POST", kDelete).at(0).body, R"({"passphrase":""})");
}

// By the time the receipt is saved the service has already accepted the deletion, so a local
// failure cannot turn the answer into an error. It is reported beside the receipt, and the account
// is still forgotten.
TEST_F(AccountDeletionTest, AReceiptThatCannotBeSavedIsAWarningAndTheCleanUpStillRuns) {
  // A folder where the receipt file belongs: the atomic replacement cannot put a file there.
  std::filesystem::create_directories(*deletion_receipt_path() / "occupied");
  service.script("POST", kDelete, StandInReply::text(200, std::string(kAccepted)));
  auto answer = delete_account();
  ASSERT_TRUE(answer.ok()) << answer.error();
  const json reply = json::parse(answer->text());
  EXPECT_FALSE(reply.contains("status_token"));
  EXPECT_EQ(reply["receipt"]["receipt_id"], "rcpt_1");
  const std::string warning = reply.value("local_warning", "");
  EXPECT_EQ(warning.rfind(kReceiptNotSavedPrefix, 0), 0u) << warning;
  // The warning must be longer than its prefix, so that it also gives the reason for the failure.
  EXPECT_GT(warning.size(), kReceiptNotSavedPrefix.size());
  expect_everything_cleaned();
}

// Here the other sign-in is complete before the deletion's reply arrives, so the deletion finds
// itself overtaken before it touches the bridge. It differs from the next test, where the bridge
// has already been drained.
TEST_F(AccountDeletionTest, ASignInDuringTheRequestKeepsItsSessionAndNothingIsCleaned) {
  testing::StandInAccount other;
  // Later sign-ins are answered for this second account, while the deletion was begun with the
  // session stored by the fixture.
  testing::serve_account(service, other, "someone@example.test");
  service.script("POST", kDelete, StandInReply::text(200, std::string(kAccepted)).held());
  auto deletion = std::async(std::launch::async, [&] { return delete_account(); });
  // The deletion must have sent its request with the old session before the sign-in replaces that
  // session.
  ASSERT_TRUE(service.wait_for("POST", kDelete, 1));

  auto login = call("client_login", {{"email", "someone@example.test"},
                                     {"passphrase", other.password},
                                     {"gatewayUrl", ""},
                                     {"rememberPassphrase", true}});
  ASSERT_TRUE(login.ok()) << login.error();
  // Noted before the held reply is released, for comparison with what is stored after the deletion
  // ends.
  const std::string new_install = std::string(stored().install_id.view());
  ASSERT_EQ(phase(), BridgePhaseKind::ready);
  service.release_held();

  auto answer = deletion.get();
  ASSERT_TRUE(answer.ok()) << answer.error();
  // The exact text shows that leaving out the clean-up is not reported as a warning here.
  EXPECT_EQ(answer->text(), kAcceptedForThePage);
  EXPECT_EQ(std::string(stored().install_id.view()), new_install);
  EXPECT_TRUE(remembered_stored());
  EXPECT_TRUE(std::filesystem::exists(vault_state_file));
  EXPECT_TRUE(std::filesystem::exists(routing_file));
  EXPECT_EQ(phase(), BridgePhaseKind::ready) << "the bridge of the new sign-in is left alone";
  // The receipt is saved even though the clean-up is left out, since it belongs to the deletion
  // the service accepted and not to the local session.
  auto receipt = load_deletion_receipt();
  EXPECT_TRUE(receipt.ok() && receipt->has_value());
}

TEST_F(AccountDeletionTest, AnAccountActionJustBeforeTheCleanUpTakesItsLockKeepsEverything) {
  service.script("POST", kDelete, StandInReply::text(200, std::string(kAccepted)));
  // Optional so that the test can let go of the lock at a chosen moment with reset().
  std::optional<SessionRefreshLock> held;
  {
    auto lock = acquire_session_refresh_lock();
    ASSERT_TRUE(lock.ok());
    // Moves the lock out of the result, whose scope ends here, so that held is its only owner.
    held.emplace(std::move(*lock));
  }
  auto deletion = std::async(std::launch::async, [&] { return delete_account(); });
  // The drain marks the bridge signing out; the clean-up then waits for the lock. A loaded
  // machine under the sanitizers has been seen to take over 10 s to get there; the clean-up's
  // own wait for the lock is 45 s.
  for (int i = 0; i < 8000 && !bridge()->signing_out.load(); ++i) std::this_thread::sleep_for(5ms);
  // The loop sleeps for about 40 s at most, 8000 steps of 5 ms, which stays below the clean-up's
  // own wait for the lock.
  ASSERT_TRUE(bridge()->signing_out.load());
  // The epoch has to move while the lock is still held. The clean-up compares epochs once it has
  // the lock; after an earlier release it could pass that check and delete everything.
  advance_account_epoch();
  held.reset();

  auto answer = deletion.get();
  ASSERT_TRUE(answer.ok()) << answer.error();
  // The reply is still an accepted deletion; the kept data is reported as a warning made of the
  // retry prefix and the reason.
  EXPECT_EQ(json::parse(answer->text()).value("local_warning", ""),
            std::string(kCleanupNeedsRetryPrefix) + std::string(kNewerSignInKeptText));
  expect_nothing_cleaned();
  // The drain came before the lock, so the bridge stays signed out even though the stored data was
  // kept.
  EXPECT_EQ(phase(), BridgePhaseKind::signed_out);
}

TEST_F(AccountDeletionTest, AFailingCleanUpStepIsReportedAndTheLaterStepsAreNotDone) {
  // The service accepts, and meanwhile the stored session's access token lost its account
  // identity (it keeps its session family, so the request itself was signed).
  StoredCredentials broken = credentials.clone();
  // Only the session id is left in the token, so the clean-up cannot tell which account's files it
  // should remove.
  broken.access_token = SecretString(testing::make_session_token({{"sid", session.sid}}));
  // The hook runs when the service is about to reply. The request was signed with the intact
  // record, and the clean-up then reads the broken one.
  service.script("POST", kDelete,
                 StandInReply::text(200, std::string(kAccepted)).before_reply([&](const auto&) {
                   auto text = encode_stored_credentials(broken);
                   // A failed ASSERT in here leaves only the hook, not the test; the checks on the
                   // warning would then fail.
                   ASSERT_TRUE(text.ok());
                   ASSERT_TRUE(save_encrypted_record("default", *credentials_path(), *text));
                 }));
  // The receipt cannot be saved either: only the clean-up's text is reported.
  std::filesystem::create_directories(*deletion_receipt_path() / "occupied");

  auto answer = delete_account();
  ASSERT_TRUE(answer.ok()) << answer.error();
  const std::string warning = json::parse(answer->text()).value("local_warning", "");
  // An exact match, so the receipt's own failure must not appear in the text as well.
  EXPECT_EQ(warning,
            std::string(kCleanupNeedsRetryPrefix) + "session token is missing user identity");
  // The account's identity is needed before anything is deleted, so the session, the remembered
  // account and the routing file are all still there.
  EXPECT_TRUE(session_stored()) << "the credential record is not deleted";
  EXPECT_TRUE(remembered_stored());
  EXPECT_TRUE(std::filesystem::exists(routing_file));
  EXPECT_EQ(phase(), BridgePhaseKind::signed_out);
}

TEST_F(AccountDeletionTest, TheCleanUpWithoutASessionSignsOutAndForgetsTheRememberedAccount) {
  ASSERT_TRUE(mark_signed_out());
  // Leaves neither a session nor a marker, so a marker found afterwards must have been written by
  // the clean-up.
  std::filesystem::remove(*signed_out_marker_path());
  // Called directly with the current epoch, which is the case where no newer account action stands
  // in the way.
  auto cleaned = clean_up_after_deletion(account_epoch());
  ASSERT_TRUE(cleaned.ok()) << cleaned.error().message();
  EXPECT_TRUE(std::filesystem::exists(*signed_out_marker_path()));
  EXPECT_FALSE(remembered_stored());
  EXPECT_TRUE(std::filesystem::exists(routing_file)) << "no session names a routing file";

  // Keeps the epoch from before the advance, as a deletion would that was overtaken by another
  // account action.
  const std::uint64_t stale = account_epoch();
  advance_account_epoch();
  // The first clean-up removed the remembered account, so a new one is saved to show that the
  // refused call leaves it alone.
  ASSERT_TRUE(save_remembered_account(RememberedAccount{.email = SecretString("a@b.test"),
                                                        .gateway_url = SecretString("x"),
                                                        .passphrase = SecretString("p")}));
  auto kept = clean_up_after_deletion(stale);
  ASSERT_FALSE(kept.ok());
  EXPECT_EQ(kept.error().message(), kNewerSignInKeptText);
  EXPECT_TRUE(remembered_stored());
}

TEST_F(AccountDeletionTest, AnAbsentRoutingFileIsNoWarning) {
  // The file is removed before the deletion starts, so the clean-up finds nothing to delete and
  // must treat that as done.
  std::filesystem::remove(routing_file);
  service.script("POST", kDelete, StandInReply::text(200, std::string(kAccepted)));
  auto answer = delete_account();
  ASSERT_TRUE(answer.ok()) << answer.error();
  // The exact text has no local_warning, so the absent file was not reported.
  EXPECT_EQ(answer->text(), kAcceptedForThePage);
  expect_everything_cleaned();
}

}  // namespace
}  // namespace velmor::app

// The report queue worked through after a sign-in: what is sent, what stays, and a report
// appended while a flush runs.
#include "velmor/app/support/bug_report_queue.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "bug_report_queue_fixture.hpp"

namespace velmor::app {
namespace {

// The scripted replies are used in the order of the lines, so the 500 meets "two". Its carriage
// return is gone afterwards because a partly sent queue is written anew, with a plain line feed
// after each kept line.
TEST_F(BugReportQueueTest, OnlyTheFailedReportStaysAndACrLfLineComesBackWithALineFeed) {
  write_queue(queued_line("one") + "\n" + queued_line("two") + "\r\n" + queued_line("three") +
              "\n");
  service.script("POST", "/api/v1/support/bug-report", StandInReply::empty(200));
  service.script("POST", "/api/v1/support/bug-report", StandInReply::json(500, {{"error", "x"}}));
  service.script("POST", "/api/v1/support/bug-report", StandInReply::empty(202));
  flush();
  ASSERT_EQ(sent().size(), 3u);
  EXPECT_EQ(read_file(queue()), queued_line("two") + "\n");
}

// If nothing was sent there is nothing to remove, and the file is left as it was: the carriage
// return, the empty line, the text that is not JSON and the cut-off last line all survive. Only
// the two readable reports are tried.
TEST_F(BugReportQueueTest, WhenEverySendFailsTheFileStaysByteForByte) {
  const std::string before =
      queued_line("one") + "\r\nnot json at all\n\n" + queued_line("two") + "\n{\"trailing\":";
  write_queue(before);
  service.set_default("POST", "/api/v1/support/bug-report", StandInReply::json(503, {}));
  flush();
  EXPECT_EQ(sent().size(), 2u);
  EXPECT_EQ(read_file(queue()), before);
}

// The last line has no line feed and is sent all the same. The file itself remains, with no
// content.
TEST_F(BugReportQueueTest, WhenEverySendPassesTheFileIsEmptyAndLinesThatAreNotJsonAreGone) {
  write_queue(queued_line("one") + "\nnot json\n" + queued_line("two"));
  service.set_default("POST", "/api/v1/support/bug-report", StandInReply::empty(200));
  flush();
  EXPECT_EQ(sent().size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(queue()));
  EXPECT_EQ(read_file(queue()), "");
}

// All three lines are valid JSON, which is enough to be sent. A missing text or one of the wrong
// type becomes empty, and the issue type falls back to "other".
TEST_F(BugReportQueueTest, ALineThatIsNoObjectOrLacksTheTextsIsSentAsOther) {
  write_queue("[1,2]\n{\"details\":7,\"issue_type\":null}\n\"text\"\n");
  service.set_default("POST", "/api/v1/support/bug-report", StandInReply::empty(200));
  flush();
  const auto reports = sent();
  ASSERT_EQ(reports.size(), 3u);
  for (const auto& r : reports) {
    const auto body = r.json_body();
    EXPECT_EQ(body["issue_type"], "other");
    EXPECT_EQ(body["details"], "");
    EXPECT_EQ(body["last_error"], "");
  }
}

TEST_F(BugReportQueueTest, TheSentReportCarriesTheTimeOfSendingAndTheSignedInContext) {
  write_queue(queued_line("one") + "\n");
  service.set_default("POST", "/api/v1/support/bug-report", StandInReply::empty(200));
  flush();
  const auto reports = sent();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(testing::proof_verifies(reports[0], session.installation.public_key, session.sid));
  const auto body = reports[0].json_body();
  // The queued line carries a time from 2020, so any other value shows that the stamp was renewed
  // on sending.
  EXPECT_NE(body["client_timestamp"], "2020-01-01T00:00:00Z");
  // Twenty characters is the length of a stamp such as 2025-03-07T09:05:02Z.
  EXPECT_EQ(body["client_timestamp"].get<std::string>().size(), 20u);
  EXPECT_EQ(body["security_id"], session.installation.install_id);
  EXPECT_EQ(body["email"], "me@example.test");
  EXPECT_EQ(body["vault_id"], std::string(credentials.vault_id.view()));
  EXPECT_EQ(body["details"], "one");
  // The queued line has no request_id of its own; the value is read from the marker in last_error.
  EXPECT_EQ(body["request_id"], "req_one");
  EXPECT_FALSE(body.contains("queued_at"));
}

// Two separate cases: a flush without a file must not create one, and with a file but no hook it
// must not contact the service.
TEST_F(BugReportQueueTest, WithoutAQueueOrAFlushInstalledNothingIsSent) {
  flush();
  EXPECT_FALSE(std::filesystem::exists(queue()));
  write_queue(queued_line("one") + "\n");
  install_bug_report_queue_flush(nullptr);
  flush();
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(BugReportQueueTest, AReportAppendedDuringASlowFlushIsKept) {
  write_queue(queued_line("one") + "\n");
  // The held reply stops the flush in the middle of its send, which gives the append a chance to
  // collide with it.
  service.script("POST", "/api/v1/support/bug-report", StandInReply::empty(200).held());
  std::thread flushing([this] { flush(); });
  ASSERT_TRUE(service.wait_for("POST", "/api/v1/support/bug-report", 1));
  // The flush has read the queue and waits for the service; a report comes in meanwhile.
  std::promise<void> started;
  // The promise only tells that the thread has started. The append may finish during the flush or
  // wait until after it; the report must survive either way.
  std::future<Status<>> appended = std::async(std::launch::async, [&started] {
    started.set_value();
    return queue_bug_report("sync", "appended while flushing", "");
  });
  started.get_future().wait();
  // Has to come before the join, since the flushing thread is waiting for this reply.
  service.release_held();
  flushing.join();
  ASSERT_TRUE(appended.get());
  const std::string text = read_file(queue());
  // One line is left: the sent report is gone and the new one was not lost when the file was
  // rewritten.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("appended while flushing"), std::string::npos) << text;
}

}  // namespace
}  // namespace velmor::app

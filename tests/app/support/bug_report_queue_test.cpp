// The report queue worked through after a sign-in: what is sent, what stays, and a report
// appended while a flush runs.
#include "velmor/app/support/bug_report_queue.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "fixtures/request_fixture.hpp"
#include "velmor/app/account/bug_report_flush.hpp"
#include "velmor/testing/file_contents.hpp"
#include "velmor/testing/temp_home.hpp"

namespace velmor::app {
namespace {

using testing::StandInReply;

using velmor::testing::read_file;

std::string queued_line(const std::string& details) {
  return nlohmann::json({{"app_version", "1.2.6"},
                         {"client_timestamp", "2020-01-01T00:00:00Z"},
                         {"details", details},
                         {"issue_type", "sync"},
                         {"last_error", "Boom [request_id: req_" + details + "]"},
                         {"queued_at", "2020-01-01T00:00:01Z"}})
      .dump();
}

class BugReportQueueTest : public SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    service.set_default("GET", "/api/v1/me",
                        StandInReply::json(200, {{"email", "me@example.test"}}));
    previous = install_bug_report_queue_flush(make_bug_report_queue_flush());
  }
  void TearDown() override {
    install_bug_report_queue_flush(previous);
    SignedInTest::TearDown();
  }

  std::filesystem::path queue() const { return home.program_dir() / "bug-report-queue.jsonl"; }
  void write_queue(const std::string& text) { std::ofstream(queue(), std::ios::binary) << text; }
  std::vector<testing::RecordedRequest> sent() const {
    return service.requests_to("POST", "/api/v1/support/bug-report");
  }
  void flush() { flush_bug_report_queue(stored()); }

  std::shared_ptr<BugReportQueueFlush> previous;
};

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

TEST_F(BugReportQueueTest, WhenEverySendFailsTheFileStaysByteForByte) {
  const std::string before =
      queued_line("one") + "\r\nnot json at all\n\n" + queued_line("two") + "\n{\"trailing\":";
  write_queue(before);
  service.set_default("POST", "/api/v1/support/bug-report", StandInReply::json(503, {}));
  flush();
  EXPECT_EQ(sent().size(), 2u);
  EXPECT_EQ(read_file(queue()), before);
}

TEST_F(BugReportQueueTest, WhenEverySendPassesTheFileIsEmptyAndLinesThatAreNotJsonAreGone) {
  write_queue(queued_line("one") + "\nnot json\n" + queued_line("two"));
  service.set_default("POST", "/api/v1/support/bug-report", StandInReply::empty(200));
  flush();
  EXPECT_EQ(sent().size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(queue()));
  EXPECT_EQ(read_file(queue()), "");
}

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
  EXPECT_NE(body["client_timestamp"], "2020-01-01T00:00:00Z");
  EXPECT_EQ(body["client_timestamp"].get<std::string>().size(), 20u);
  EXPECT_EQ(body["security_id"], session.installation.install_id);
  EXPECT_EQ(body["email"], "me@example.test");
  EXPECT_EQ(body["vault_id"], std::string(credentials.vault_id.view()));
  EXPECT_EQ(body["details"], "one");
  EXPECT_EQ(body["request_id"], "req_one");
  EXPECT_FALSE(body.contains("queued_at"));
}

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
  service.script("POST", "/api/v1/support/bug-report", StandInReply::empty(200).held());
  std::thread flushing([this] { flush(); });
  ASSERT_TRUE(service.wait_for("POST", "/api/v1/support/bug-report", 1));
  // The flush has read the queue and waits for the service; a report comes in meanwhile.
  std::promise<void> started;
  std::future<Status<>> appended = std::async(std::launch::async, [&started] {
    started.set_value();
    return queue_bug_report("sync", "appended while flushing", "");
  });
  started.get_future().wait();
  service.release_held();
  flushing.join();
  ASSERT_TRUE(appended.get());
  const std::string text = read_file(queue());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("appended while flushing"), std::string::npos) << text;
}

TEST_F(BugReportQueueTest, AQueueThatIsALinkOrAnotherUsersFileIsNeitherWrittenNorSent) {
  // A link planted where the queue goes, to a file the user may write.
  testing::TempDir elsewhere;
  const auto victim = elsewhere.path() / "victim.txt";
  std::ofstream(victim) << "the user's own text\n";
  std::filesystem::create_symlink(victim, queue());
  auto linked = queue_bug_report("sync", "through a link", "");
  ASSERT_FALSE(linked);
  EXPECT_EQ(read_file(victim), "the user's own text\n");

  // Another user's queue, with a report of theirs in it.
  std::filesystem::remove(queue());
  write_queue(queued_line("theirs") + "\n");
  ASSERT_EQ(::chown(queue().c_str(), 4242, 4242), 0);
  auto foreign = queue_bug_report("sync", "into their file", "");
  ASSERT_FALSE(foreign);
  flush();
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(read_file(queue()), queued_line("theirs") + "\n");
}

}  // namespace
}  // namespace velmor::app

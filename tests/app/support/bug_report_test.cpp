// Bug reports: the error reference and the time stamp, the report sent while signed in and the
// line queued while signed out, both through `client_report_bug`.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "fixtures/page_command_fixture.hpp"
#include "velmor/app/support/bug_report_queue.hpp"
#include "velmor/app/support/error_reference.hpp"
#include "velmor/app/support/utc_timestamp.hpp"
#include "velmor/core/build_info.hpp"
#include "velmor/testing/file_contents.hpp"
#include "velmor/testing/file_mode.hpp"

namespace velmor::app {
namespace {

using testing::StandInReply;

using velmor::testing::read_file;

// Checks the form only, digits and separators over the whole text; a month of 99 would pass.
bool is_timestamp(const std::string& text) {
  return std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"));
}

// An unclosed marker does not count, so "[code: A] [code: B" still gives A. The names are
// case-sensitive, and blanks around a value are trimmed. The colon must be followed by a space:
// the marker with a tab is passed over, which leaves req_1 as the last one.
TEST(ErrorReferenceTest, ReadsTheLastCompleteMarkerOfEachKind) {
  const struct {
    const char* text;
    const char* code;
    const char* request_id;
  } cases[] = {
      {"Vault locked [code: PASSPHRASE_REQUIRED] [request_id: req_9]", "PASSPHRASE_REQUIRED",
       "req_9"},
      {"x [code: ] y", "", ""},
      {"[code: A] then [code: B]", "B", ""},
      {"[code:  spaced\t] [request_id:  req_1 ] [request_id:\treq_2]", "spaced", "req_1"},
      {"no closing [code: A", "", ""},
      {"[code: A] [code: B", "A", ""},
      {"[Code: A] [request_id: r] [request_id: s]", "", "s"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const ErrorReference found = parse_error_reference(c.text);
    EXPECT_EQ(found.code, c.code) << c.text;
    EXPECT_EQ(found.request_id, c.request_id) << c.text;
  }
}

TEST(UtcTimestampTest, WholeSecondsInUtcAndTheEpochForAnEarlierClock) {
  using namespace std::chrono;
  // Midnight of the day; the parts added below must come out unchanged, which shows that no local
  // time zone is applied.
  const sys_days day = 2025y / March / 7;
  // The 999 milliseconds are cut off and not rounded, so the second stays 02.
  EXPECT_EQ(utc_timestamp(day + 9h + 5min + 2s + 999ms), "2025-03-07T09:05:02Z");
  EXPECT_EQ(utc_timestamp(sys_days(1999y / December / 31) + 23h + 59min + 59s),
            "1999-12-31T23:59:59Z");
  EXPECT_EQ(utc_timestamp(system_clock::time_point(-5s)), "1970-01-01T00:00:00Z");
  EXPECT_TRUE(is_timestamp(utc_timestamp_now()));
}

// The page gets this text as a JSON string, hence the inner quotes. It marks a report saved after
// a failed send; a report sent, or queued while signed out, is answered with null.
constexpr std::string_view kQueuedAnswer =
    "\"Your report could not be sent right now, so it was saved on this device. It will be sent "
    "automatically the next time you sign in.\"";

// Goes through the same command as the page, so trimming, the length check and the choice between
// sending and queueing are all covered.
class BugReportTest : public PageCommandTest {
 protected:
  std::filesystem::path queue() const { return home.program_dir() / "bug-report-queue.jsonl"; }

  CommandAnswer report(std::string issue, std::string details, std::string last_error) {
    return call("client_report_bug",
                {{"issueType", issue}, {"details", details}, {"lastError", last_error}});
  }
};

TEST_F(BugReportTest, DetailsUnderEightBytesAfterTrimmingAreRefused) {
  // Signed out, an accepted report ends up in the queue file, so the file's existence shows
  // whether a report was accepted.
  sign_out();
  // Seven letters remain after trimming, one byte short of the minimum.
  EXPECT_EQ(answer_text_of(report("bug", "   abcdefg   ", "")),
            "error: Add a short description before sending.");
  // The ideographic space and the no-break space are trimmed as well. Counted in, they would bring
  // the text to 13 bytes with the line feed and let it pass.
  EXPECT_EQ(answer_text_of(report("bug", "\u3000\u00a0abcdefg\n", "")),
            "error: Add a short description before sending.");
  EXPECT_FALSE(std::filesystem::exists(queue()));
  // Four two-byte characters are eight bytes.
  EXPECT_EQ(answer_text_of(report("", "\u00e9\u00e9\u00e9\u00e9", "")), "null");
  EXPECT_TRUE(std::filesystem::exists(queue()));
}

TEST_F(BugReportTest, SignedOutTheReportBecomesOneLineInANewFolder) {
  // The first report has to create the folder itself, and the mode checked at the end is the one
  // it was created with.
  std::filesystem::remove_all(home.program_dir());
  // Has blanks at both ends on purpose: the issue type and the details are trimmed, but the last
  // error is stored unchanged.
  const std::string last_error = "  Failed [code: VAULT_LOCKED] [request_id: req_7]\n";
  ASSERT_EQ(answer_text_of(report("  sync \t", " It stopped\nworking. ", last_error)), "null");
  ASSERT_EQ(answer_text_of(report("other", "second report", "")), "null");
  EXPECT_TRUE(service.requests().empty());

  const std::string text = read_file(queue());
  // The line feed inside the details is escaped in the JSON, so two reports make exactly two lines
  // and the file can be read line by line.
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  const std::string first = text.substr(0, text.find('\n'));
  // The ordered type keeps the keys as they stand in the file; the plain one would sort them and
  // hide a change of order.
  const auto line = nlohmann::ordered_json::parse(first);
  std::vector<std::string> keys;
  for (const auto& [key, value] : line.items()) {
    keys.push_back(key);
    EXPECT_TRUE(value.is_string()) << key;
  }
  // The e-mail and the vault id are absent, because they belong to an account and nobody is signed
  // in.
  EXPECT_EQ(keys, (std::vector<std::string>{"app_version", "arch", "client_timestamp", "details",
                                            "error_code", "issue_type", "last_error", "os_version",
                                            "platform", "queued_at", "request_id", "security_id"}));
  EXPECT_EQ(line["app_version"], std::string(installed_version()));
  EXPECT_EQ(line["platform"], "linux");
  EXPECT_EQ(line["arch"], "x86_64");
  EXPECT_EQ(line["os_version"], "linux (x86_64)");
  EXPECT_EQ(line["issue_type"], "sync");
  EXPECT_EQ(line["details"], "It stopped\nworking.");
  EXPECT_EQ(line["last_error"], last_error);
  EXPECT_EQ(line["error_code"], "VAULT_LOCKED");
  EXPECT_EQ(line["request_id"], "req_7");
  // Present but empty, so the line has the same keys whether or not there is a sign-in.
  EXPECT_EQ(line["security_id"], "");
  EXPECT_TRUE(is_timestamp(line["client_timestamp"]));
  EXPECT_TRUE(is_timestamp(line["queued_at"]));
  EXPECT_EQ(first, line.dump());  // compact

  EXPECT_TRUE(testing::has_posix_mode(queue(), 0600));
  EXPECT_TRUE(testing::has_posix_mode(home.program_dir(), 0700));
}

TEST_F(BugReportTest, SignedInTheReportIsSentWithTheAccountContext) {
  // The e-mail in the report comes from this account record, which is asked for as part of
  // sending.
  service.script("GET", "/api/v1/me", StandInReply::json(200, {{"email", "someone@example.test"}}));
  service.script("POST", "/api/v1/support/bug-report", StandInReply::empty(201));
  ASSERT_EQ(answer_text_of(report(" crash ", " It crashed twice ", "E [code: C1]")), "null");

  const auto sent = service.requests_to("POST", "/api/v1/support/bug-report");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(testing::proof_verifies(sent[0], session.installation.public_key, session.sid));
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  const auto body = nlohmann::ordered_json::parse(sent[0].body);
  EXPECT_EQ(sent[0].body, body.dump());
  // The twelve keys of a queued line, without queued_at and with email and vault_id added.
  EXPECT_EQ(body.size(), 13u);
  EXPECT_EQ(body["email"], "someone@example.test");
  EXPECT_EQ(body["issue_type"], "crash");
  EXPECT_EQ(body["details"], "It crashed twice");
  EXPECT_EQ(body["last_error"], "E [code: C1]");
  EXPECT_EQ(body["error_code"], "C1");
  EXPECT_EQ(body["request_id"], "");
  EXPECT_EQ(body["security_id"], session.installation.install_id);
  EXPECT_EQ(body["vault_id"], std::string(credentials.vault_id.view()));
  EXPECT_EQ(body["platform"], "linux");
  EXPECT_TRUE(is_timestamp(body["client_timestamp"]));
  // A report that was delivered leaves nothing behind to be sent again.
  EXPECT_FALSE(std::filesystem::exists(queue()));
}

// A send that never reached the service, or that the service could not take (5xx), waits in the
// queue for the next sign-in; the answer says so. A refusal (4xx) is the page's to show.
TEST_F(BugReportTest, SignedInASendThatFailsByTransportOrA5xxIsQueued) {
  // An older line already in the file shows that queueing appends and does not replace.
  const std::string before = "{\"issue_type\":\"old\"}\n";
  { std::ofstream(queue(), std::ios::binary) << before; }
  // No account record (404) leaves the e-mail empty; a service that cannot be reached queues.
  service.script("POST", "/api/v1/support/bug-report", StandInReply::reset_connection());
  EXPECT_EQ(answer_text_of(report(" bug ", " something broke ", "E [code: C2]")), kQueuedAnswer);
  service.script("POST", "/api/v1/support/bug-report",
                 StandInReply::json(503, {{"error", "maintenance"}}));
  EXPECT_EQ(answer_text_of(report("bug", "second failure", "")), kQueuedAnswer);
  std::string text = read_file(queue());
  // Checked and then cut off, so that the rest holds only the two new lines.
  ASSERT_EQ(text.substr(0, before.size()), before);
  text.erase(0, before.size());
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  const auto first = nlohmann::json::parse(text.substr(0, text.find('\n')));
  EXPECT_EQ(first["issue_type"], "bug");
  EXPECT_EQ(first["details"], "something broke");
  EXPECT_EQ(first["last_error"], "E [code: C2]");
  EXPECT_EQ(first["error_code"], "C2");
  // Filled in this time, since the failed send was made while signed in.
  EXPECT_EQ(first["security_id"], session.installation.install_id);
  // The rest after the first line feed still ends in one, which the JSON parser skips as white
  // space.
  EXPECT_EQ(nlohmann::json::parse(text.substr(text.find('\n') + 1))["details"], "second failure");
  // Taken before the two refusals, to compare with at the end.
  const std::string queued = read_file(queue());

  // A refusal would be repeated on every later attempt, so the report goes back to the page as an
  // error and is not stored.
  service.script("POST", "/api/v1/support/bug-report",
                 StandInReply::json(401, {{"error", "expired"}}));
  EXPECT_EQ(answer_text_of(report("bug", "something broke", "")),
            "error: Your account could not be verified. Sign in again to continue.");
  service.script("POST", "/api/v1/support/bug-report",
                 StandInReply::json(400, {{"error", "details too long"}}));
  EXPECT_TRUE(answer_text_of(report("bug", "something broke", "")).starts_with("error: "));
  // The 401 is shown directly, without trying to renew the session first.
  EXPECT_EQ(service.count("POST", "/api/v1/auth/refresh"), 0u);
  const auto sent = service.requests_to("POST", "/api/v1/support/bug-report");
  ASSERT_EQ(sent.size(), 4u);
  // The account record could not be read, and the report was sent without an e-mail instead of
  // being held up.
  EXPECT_EQ(sent[2].json_body()["email"], "");
  EXPECT_EQ(read_file(queue()), queued);
}

}  // namespace
}  // namespace velmor::app

#pragma once
// The signed-in fixture of the report queue's tests: the queue file and the reports sent.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/request_fixture.hpp"
#include "velmor/app/account/bug_report_flush.hpp"
#include "velmor/app/support/bug_report_queue.hpp"
#include "velmor/testing/file_contents.hpp"
#include "velmor/testing/temp_home.hpp"

namespace velmor::app {
namespace {

using testing::StandInReply;

using velmor::testing::read_file;

// The details also name the request: "one" gives the marker req_one inside last_error.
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
  // Replaces the whole file. Binary mode keeps carriage returns and line feeds exactly as the test
  // wrote them.
  void write_queue(const std::string& text) { std::ofstream(queue(), std::ios::binary) << text; }
  std::vector<testing::RecordedRequest> sent() const {
    return service.requests_to("POST", "/api/v1/support/bug-report");
  }
  void flush() { flush_bug_report_queue(stored()); }

  std::shared_ptr<BugReportQueueFlush> previous;
};

}  // namespace
}  // namespace velmor::app

// The exports, the report queue and the error reference through velmor-harness, in processes of
// their own as the page's commands run in the program.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "velmor/core/records/stored_session.hpp"
#include "velmor/testing/child_process.hpp"
#include "velmor/testing/file_contents.hpp"
#include "velmor/testing/scoped_env.hpp"
#include "velmor/testing/service_stand_in.hpp"
#include "velmor/testing/temp_home.hpp"
#include "velmor/testing/test_session.hpp"

namespace velmor::app {
namespace {

using nlohmann::json;
using testing::StandInReply;

using velmor::testing::read_file;

class ExportHarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No session bus: the children keep their storage keys under HOME.
    const auto [bus_name, bus_value] = ::velmor::testing::no_session_bus_env();
    ::velmor::testing::set_env(bus_name.c_str(), bus_value.c_str());
    ASSERT_TRUE(save_stored_credentials(session.credentials(service.url())).ok());
  }

  testing::TempHome home;
  testing::TempDir out;
  testing::ServiceStandIn service;
  testing::TestSession session;
};

TEST_F(ExportHarnessTest, TheExportsAnswerTheSaveDialogFromTheCommandLine) {
  service.set_default("POST", "/api/v1/account/export", StandInReply::json(200, {{"page", 1}}));
  const auto target = out.path() / "chosen";
  const auto saved =
      testing::run_harness({"command", "client_export_account", "--args",
                            json{{"passphrase", "pw"}}.dump(), "--save-as", target.string()});
  ASSERT_EQ(saved.exit_code, 0) << saved.err;
  // The chosen path has no extension, so "chosen" is saved as "chosen.json". The answer is printed
  // as a JSON string, hence dump() for the quotes and escapes, plus one newline.
  EXPECT_EQ(saved.out, json(target.string() + ".json").dump() + "\n");
  EXPECT_EQ(json::parse(read_file(target.string() + ".json"))["pages"],
            json::array({{{"page", 1}}}));

  const auto cancelled = testing::run_harness({"command", "client_export_account", "--save-cancel",
                                               "--args", json{{"passphrase", "pw"}}.dump()});
  ASSERT_EQ(cancelled.exit_code, 0) << cancelled.err;
  EXPECT_EQ(cancelled.out, "null\n");
  // One request comes from each run: cancelling the dialog avoids the file, not the call to the
  // service.
  EXPECT_EQ(service.count("POST", "/api/v1/account/export"), 2u);

  // The body is deliberately not JSON, which shows that the vault export is written without being
  // parsed.
  service.set_default("GET", "/api/v1/vault/export", StandInReply::text(200, "vault body"));
  const auto vault_target = out.path() / "vault.json";
  const auto vault = testing::run_harness(
      {"command", "client_export_vault", "--args",
       json{{"vaultId", "vlt_0b5c7a4e-9d1f-4a53-8c1e-2f6b8d9e0a11"}, {"passphrase", "pw"}}.dump(),
       "--save-as", vault_target.string()});
  ASSERT_EQ(vault.exit_code, 0) << vault.err;
  EXPECT_EQ(vault.out, json(vault_target.string()).dump() + "\n");
  EXPECT_EQ(read_file(vault_target), "vault body");
}

TEST_F(ExportHarnessTest, TheQueueIsFlushedWithTheStoredSession) {
  std::filesystem::create_directories(home.program_dir());
  // The stream is a temporary, so the line is flushed and closed at the end of this statement,
  // before the child opens the queue.
  std::ofstream(home.program_dir() / "bug-report-queue.jsonl")
      << R"({"details":"queued one","issue_type":"sync","last_error":""})"
      << "\n";
  service.set_default("POST", "/api/v1/support/bug-report", StandInReply::empty(200));
  const auto flushed = testing::run_harness({"bug-queue", "flush"});
  ASSERT_EQ(flushed.exit_code, 0) << flushed.err;
  const auto sent = service.requests_to("POST", "/api/v1/support/bug-report");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json_body()["details"], "queued one");
  EXPECT_EQ(read_file(home.program_dir() / "bug-report-queue.jsonl"), "");
}

TEST_F(ExportHarnessTest, TheErrorReferenceIsReadFromStandardInput) {
  testing::ChildOptions options;
  options.stdin_text = "Locked [code: VAULT_LOCKED] [request_id: req_1]\n";
  const auto read = testing::run_harness({"error-reference"}, options);
  ASSERT_EQ(read.exit_code, 0) << read.err;
  // Only the two bracketed values are kept and the leading "Locked" is dropped. The comparison is
  // on text, so key order and the final newline count too.
  EXPECT_EQ(read.out, R"({"code":"VAULT_LOCKED","request_id":"req_1"})"
                      "\n");
}

}  // namespace
}  // namespace velmor::app

// The updater's `velmor-harness` subcommands from another process, as the end-to-end scripts use
// them: their printed lines, their failure texts on stderr and their exit codes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "velmor/app/updater/release_signature.hpp"
#include "velmor/app/updater/secure_updater_state.hpp"
#include "velmor/app/updater/update_journal.hpp"
#include "velmor/app/updater/update_progress.hpp"
#include "velmor/core/build_info.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/platform/credential_store.hpp"
#include "velmor/testing/child_process.hpp"
#include "velmor/testing/minisign_fixture.hpp"
#include "velmor/testing/service_stand_in.hpp"
#include "velmor/testing/temp_home.hpp"
#include "velmor/testing/test_session.hpp"

namespace velmor::app {
namespace {

using testing_support::kDevelopmentPublicKey;
using velmor::testing::ChildOptions;
using velmor::testing::run_harness;

ChildOptions with_stdin(std::string text) {
  ChildOptions options;
  options.stdin_text = std::move(text);
  return options;
}

// The default attestation is filler that lets the record decode, which is enough to ask for the
// message to sign; a real signature is passed in afterwards. The updater_signature stays filler
// throughout, and `validate` accepts the record with it.
nlohmann::ordered_json record(std::string attestation = std::string(100, 'r')) {
  return {{"id", "0b7f3c52-5c1e-4b8a-9d0e-2f6a1c3b4d5e"},
          {"version", "1.4.0"},
          {"download_url", "https://updates.velmor.invalid/velmor-1.4.0.tar.gz"},
          {"required", false},
          {"size_bytes", 1048576},
          {"checksum_sha256", std::string(64, 'A')},
          {"updater_signature", std::string(100, 's')},
          {"release_attestation_signature", std::move(attestation)},
          {"updater_target", std::string(release_target())}};
}

TEST(HarnessUpdater, OriginsUrlAndRedirect) {
  // The list is split at the comma, the blank after it is dropped, and the origins come back
  // sorted, so b before a on the way in is a before b on the way out.
  auto origins =
      run_harness({"updater", "origins", "--origins", "https://b.example, https://a.example"});
  EXPECT_EQ(origins.exit_code, 0) << origins.err;
  EXPECT_EQ(origins.out, "[\"https://a.example\",\"https://b.example\"]\n");
  auto built_in = run_harness({"updater", "origins"});
  EXPECT_EQ(built_in.out, "[\"https://updates.velmor.invalid\"]\n");
  auto empty = run_harness({"updater", "origins", "--origins", ""});
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.err,
            "Secure updates are disabled because this app was not built with pinned updater "
            "origins.\n");

  auto url = run_harness({"updater", "url", "https://updates.velmor.invalid/x?y=1"});
  EXPECT_EQ(url.exit_code, 0) << url.err;
  EXPECT_EQ(url.out, "ok\n");
  // A bare `#` with nothing behind it already counts as a fragment.
  auto fragment = run_harness({"updater", "url", "https://updates.velmor.invalid/x#"});
  EXPECT_EQ(fragment.exit_code, 1);
  EXPECT_EQ(fragment.err, "Signed update URLs cannot contain a fragment.\n");

  // The limit lies between these two calls: the same address is allowed at a count of 2 and
  // refused at 3. The refusal is printed as an answer and not as an error text.
  EXPECT_EQ(
      run_harness({"updater", "redirect", "https://updates.velmor.invalid/a", "--count", "2"}).out,
      "true\n");
  EXPECT_EQ(
      run_harness({"updater", "redirect", "https://updates.velmor.invalid/a", "--count", "3"}).out,
      "false\n");
  // A count that is no number ends with 2, the code for unusable arguments, and not with the 1 of
  // a refused update.
  EXPECT_EQ(run_harness({"updater", "redirect", "x", "--count", "many"}).exit_code, 2);
}

// Signing takes two steps: `attestation` prints the message for a record, the test signs that
// text, and `validate` must then rebuild the same message from the signed record.
TEST(HarnessUpdater, ValidateAttestationAndVerify) {
  auto& keys = testing_support::minisign_keys();
  auto message = run_harness({"updater", "attestation"}, with_stdin(record().dump()));
  EXPECT_EQ(message.exit_code, 0) << message.err;
  // The record carries its checksum as 64 capital A, and the message has it in lower case. The
  // text is compared to its last newline because these exact bytes get signed.
  EXPECT_EQ(message.out,
            "schema=velmor.signed-release.v1\nchannel=stable\nversion=1.4.0\n"
            "updater_target=" +
                std::string(release_target()) + "\nsize_bytes=1048576\nchecksum_sha256=" +
                std::string(64, 'a') + "\nallow_downgrade=false\n");

  // Signs the child's output as it came, final newline included; a single byte more or less would
  // leave the signature covering another message.
  const std::string signed_record = record(keys.sign(message.out)).dump();
  auto validated = run_harness({"updater", "validate"}, with_stdin(signed_record));
  EXPECT_EQ(validated.exit_code, 0) << validated.err;
  EXPECT_EQ(validated.out,
            R"({"size_bound":1048576,"checksum":")" + std::string(64, 'a') + "\"}\n");
  // The attestation does not cover the id, but a release whose id is no UUID is refused.
  nlohmann::ordered_json no_uuid = record(keys.sign(message.out));
  no_uuid["id"] = "release-1.4.0";
  auto refused_id = run_harness({"updater", "validate"}, with_stdin(no_uuid.dump()));
  EXPECT_EQ(refused_id.exit_code, 1);
  EXPECT_EQ(refused_id.err, "The server returned incomplete signed-update metadata.\n");
  // The record is the one just accepted, so the key is the sole difference, and the refusal is
  // about the attestation rather than missing metadata.
  auto other_key = run_harness({"updater", "validate", "--public-key", keys.other_public_key()},
                               with_stdin(signed_record));
  EXPECT_EQ(other_key.exit_code, 1);
  EXPECT_EQ(other_key.err, std::string(kAttestationRefusedText) + "\n");
  auto no_key = run_harness({"updater", "validate", "--public-key", ""}, with_stdin(signed_record));
  EXPECT_EQ(no_key.err,
            "Secure updates are disabled because this app was not built with an updater public "
            "key.\n");
  // Three ways to be undecodable: JSON that is no object, an object with a number for its id and
  // the other fields absent, and text that is no JSON. They share one error text, so a caller
  // cannot tell them apart by it.
  for (std::string bad : {std::string("null"), std::string("{\"id\":1}"), std::string("<html>")}) {
    auto undecodable = run_harness({"updater", "attestation"}, with_stdin(bad));
    EXPECT_EQ(undecodable.exit_code, 1) << bad;
    EXPECT_EQ(undecodable.err, "The server returned incomplete signed-update metadata.\n") << bad;
  }

  const std::string payload = "installer\n";
  auto verified =
      run_harness({"updater", "verify", "--signature", keys.sign(payload)}, with_stdin(payload));
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  EXPECT_EQ(verified.out, "verified\n");
  // Payload and key are those of the accepted case; the signature's form, chosen by the second
  // argument, is what gets it refused.
  auto legacy = run_harness({"updater", "verify", "--signature", keys.sign(payload, true)},
                            with_stdin(payload));
  EXPECT_EQ(legacy.exit_code, 1);
  EXPECT_EQ(legacy.err, std::string(kSignatureVerificationFailedText) + "\n");
}

// Members are built from top to bottom and destroyed in reverse, so the temporary HOME is in place
// before the service and the session exist and goes after them.
class HarnessJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both processes keep their secrets under this HOME: no credential store for either.
    ASSERT_TRUE(save_stored_credentials(session.credentials(service.url())));
  }
  velmor::testing::TempHome home;
  platform::ScopedCredentialStoreOverride no_store{nullptr};
  velmor::testing::ServiceStandIn service;
  velmor::testing::TestSession session;
};

TEST_F(HarnessJournal, AppendReadRemove) {
  // Written without blanks and in the journal's own key order, because `read` is compared as text.
  // The record has schema 2 inside a journal of schema 1; the two numbers are separate.
  const std::string entry =
      R"({"schema":2,"record_id":"6f1f8a52-3c1d-4e5f-8a9b-0c1d2e3f4a5b","user_binding":")" +
      std::string(64, 'b') +
      R"(","release_id":"0b7f3c52-5c1e-4b8a-9d0e-2f6a1c3b4d5e","updater_target":"linux-x86_64","install_id":"ins_)" +
      std::string(64, 'c') +
      R"(","recovery":{"kind":"telemetry","progress_percent":100,"status":"verified","error_code":null}})";
  // A journal that was never written reads as an empty list, not as a failure.
  EXPECT_EQ(run_harness({"journal", "read"}).out, "{\"schema\":1,\"records\":[]}\n");
  auto appended = run_harness({"journal", "append"}, with_stdin(entry));
  EXPECT_EQ(appended.exit_code, 0) << appended.err;
  EXPECT_EQ(run_harness({"journal", "read"}).out, "{\"schema\":1,\"records\":[" + entry + "]}\n");
  EXPECT_TRUE(std::filesystem::exists(home.program_dir() / "signed-updater-recovery-v1.json"));
  auto removed = run_harness({"journal", "remove"}, with_stdin(entry));
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  // Taking out the last record deletes the file instead of leaving an empty list in it.
  EXPECT_FALSE(std::filesystem::exists(home.program_dir() / "signed-updater-recovery-v1.json"));

  std::string short_id = entry;
  // Skips the four characters of `ins_` and swaps the 64 after them for 32, so the id keeps its
  // prefix but is too short. The key `install_id` does not match the search, as it goes on with a
  // `t` after `ins`.
  short_id.replace(short_id.find("ins_") + 4, 64, std::string(32, 'c'));
  auto refused = run_harness({"journal", "append"}, with_stdin(short_id));
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "The OS-protected updater recovery record has invalid identifiers.\n");
}

TEST_F(HarnessJournal, ConfirmPrintsTheWarning) {
  service.script("POST", "/api/v1/releases/progress", velmor::testing::StandInReply::empty(204));
  auto delivered = run_harness({"confirm", "--release-id", "0b7f3c52-5c1e-4b8a-9d0e-2f6a1c3b4d5e",
                                "--percent", "100", "--status", "verified"});
  EXPECT_EQ(delivered.exit_code, 0) << delivered.err;
  EXPECT_EQ(delivered.out, "{\"warning\":null}\n");
  ASSERT_EQ(service.count("POST", "/api/v1/releases/progress"), 1u);

  // Set after the delivered report was counted, so the 500 meets the second `confirm`. A failed
  // delivery is not a failed command: it exits with 0, saves the report for a later try and says
  // so in the warning.
  service.set_default("POST", "/api/v1/releases/progress",
                      velmor::testing::StandInReply::json(500, {{"error", "down"}}));
  auto journalled =
      run_harness({"confirm", "--release-id", "0b7f3c52-5c1e-4b8a-9d0e-2f6a1c3b4d5e", "--percent",
                   "0", "--status", "failed", "--error-code", "release_changed"});
  EXPECT_EQ(journalled.exit_code, 0) << journalled.err;
  // Parsing with exceptions off gives a discarded value for bad output, which the next check
  // reports along with the raw text.
  auto line = nlohmann::json::parse(journalled.out, nullptr, false);
  ASSERT_TRUE(line.is_object()) << journalled.out;
  EXPECT_NE(
      line["warning"].get<std::string>().find("Velmor saved a content-free OS-protected retry."),
      std::string::npos);
  // Read by a further process, which shows that the saved report outlives the one that wrote it.
  EXPECT_NE(run_harness({"journal", "read"}).out.find("\"error_code\":\"release_changed\""),
            std::string::npos);
  EXPECT_EQ(
      run_harness({"confirm", "--release-id", "x", "--percent", "0", "--status", "lost"}).exit_code,
      2);
}

// The next line of `child` that starts with `prefix`; none when the output ends first.
std::optional<std::string> line_starting(velmor::testing::LineChild& child,
                                         std::string_view prefix) {
  // The 60 s apply to each line, not to the whole search. Lines that do not match are dropped for
  // good, so callers have to ask for answers in the order they arrive.
  while (auto line = child.read_line(std::chrono::seconds(60))) {
    if (line->rfind(prefix, 0) == 0) return line;
  }
  return std::nullopt;
}

TEST_F(HarnessJournal, BridgeServeReconcilesFirstAndRefusesUpdatesMeanwhile) {
  const auto credentials = session.credentials(service.url());
  // The binding comes from the same session and service address that SetUp stored, so the child
  // finds a record belonging to its signed-in user.
  auto binding = update_user_binding(credentials);
  ASSERT_TRUE(binding.ok());
  DurableUpdateRecord installed;
  installed.record_id = "6f1f8a52-3c1d-4e5f-8a9b-0c1d2e3f4a5b";
  installed.user_binding = *binding;
  installed.release_id = "0b7f3c52-5c1e-4b8a-9d0e-2f6a1c3b4d5e";
  installed.updater_target = std::string(release_target());
  installed.install_id = session.installation.install_id;
  installed.recovery = InstallPending{"1.2.5", "1.2.6"};
  SecureUpdaterState here;
  // The record has to be in the journal before the child starts, since reconciling is the first
  // thing the child does with it.
  ASSERT_TRUE(journal_append_record(here, installed).ok());
  // Holding this reply keeps the child in the middle of reconciling for as long as the test needs.
  service.script("GET", "/api/v1/releases/download-status",
                 velmor::testing::StandInReply::json(200, nullptr).held());
  service.set_default("POST", "/api/v1/releases/progress",
                      velmor::testing::StandInReply::json(200, nlohmann::json::object()));

  velmor::testing::TempDir runtime_dir;
  // The child gets an environment without a session bus, the counterpart of no_store in this
  // process, so both look for secrets under the same HOME.
  velmor::testing::LineChild serve(
      VELMOR_HARNESS_PATH,
      {"bridge-serve", "--runtime-dir", runtime_dir.path().string(), "--install-root",
       home.path().string()},
      velmor::testing::ChildOptions{{velmor::testing::no_session_bus_env()}, "", {}});
  // Once this request has arrived, reconciling has begun and cannot end before the reply is
  // released; commands sent earlier could meet another state.
  ASSERT_TRUE(service.wait_for("GET", "/api/v1/releases/download-status", 1));
  ASSERT_TRUE(serve.write_line("command 1 client_check_update"));
  EXPECT_EQ(line_starting(serve, R"({"id":"1")"),
            R"({"id":"1","ok":false,"error":"Velmor is still reconciling the prior update. Wait )"
            R"(a moment and check again."})");
  ASSERT_TRUE(serve.write_line("command 2 client_download_update"));
  EXPECT_EQ(line_starting(serve, R"({"id":"2")"),
            R"({"id":"2","ok":false,"error":"Velmor is still reconciling the prior update. Wait )"
            R"(a moment and check again."})");
  // Restart is answered by its own rule, that no update is waiting, and not with the reconciling
  // text that check and download give.
  ASSERT_TRUE(serve.write_line("command 3 client_restart_for_update"));
  EXPECT_EQ(line_starting(serve, R"({"id":"3")"),
            R"({"id":"3","ok":false,"error":"No verified applied update is waiting for a )"
            R"(restart."})");

  service.release_held();
  // Waiting for the event before command 4 makes the status definite: launch_reconciled is true
  // and no recovery is pending.
  EXPECT_EQ(line_starting(serve, R"({"event":"reconciled")"), R"({"event":"reconciled"})");
  ASSERT_TRUE(serve.write_line("command 4 client_update_telemetry_status"));
  EXPECT_EQ(line_starting(serve, R"({"id":"4")"),
            R"({"id":"4","ok":true,"result":{"pending_recovery":false,"warning":null,)"
            R"("restart_ready":false,"launch_reconciled":true,"rollback_needed":false}})");
  auto progress = service.requests_to("POST", "/api/v1/releases/progress");
  // Settling the one record takes two reports, and their order matters: verified first, then
  // installed.
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].json_body()["status"], "verified");
  EXPECT_EQ(progress[1].json_body()["status"], "installed");
  // The end of its input is the child's signal to finish, and it does so with exit code 0.
  serve.close_stdin();
  EXPECT_EQ(serve.wait(), 0);
}

}  // namespace
}  // namespace velmor::app

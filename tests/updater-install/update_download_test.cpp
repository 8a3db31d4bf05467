// The download and install of a checked update, against the service stand-in
// and the loopback HTTPS release host: what reaches the service, the page's
// events, the journal, and the install tree, for a good artifact and for each
// way a body can be wrong.
#include "velmor/app/updater/update_download.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <optional>

#include "../app/fixtures/request_fixture.hpp"
#include "velmor/app/commands/event_sink.hpp"
#include "velmor/app/updater/checked_update.hpp"
#include "velmor/app/updater/release_install.hpp"
#include "velmor/app/updater/release_signature.hpp"
#include "velmor/app/updater/secure_updater_state.hpp"
#include "velmor/app/updater/update_check.hpp"
#include "velmor/app/updater/update_journal.hpp"
#include "velmor/app/updater/update_reconciliation.hpp"
#include "velmor/core/async/runtime.hpp"
#include "velmor/core/crypto/sha256.hpp"
#include "velmor/testing/minisign_fixture.hpp"
#include "velmor/testing/release_archive.hpp"
#include "velmor/testing/release_host.hpp"
#include "velmor/testing/scoped_env.hpp"
#include "velmor/testing/updater_manifest.hpp"

// Whether AddressSanitizer is on: GCC says so by a macro, clang by a feature.
#if defined(__has_feature)
#define VELMOR_HAS_FEATURE(x) __has_feature(x)
#else
// The fallback lets the condition in the last test name a clang feature under a compiler without
// __has_feature. Written there directly, __has_feature(address_sanitizer) would not parse, even
// behind a && that is already false.
#define VELMOR_HAS_FEATURE(x) 0
#endif

namespace velmor::app {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::ReleaseReply;

// The download reads this path again after the check, so one reply set here serves both, and a
// test can change the release between the two.
constexpr std::string_view kReleasePath = "/api/v1/releases/active";
// The path carries the running version, 1.2.6, the same one the tests expect as the first member
// of InstallPending. The two have to change together.
constexpr std::string_view kEndpointPath = "/api/v1/releases/updater/linux/x86_64/1.2.6";
constexpr std::string_view kProgressPath = "/api/v1/releases/progress";
constexpr std::string_view kArtifactPath = "/velmor-1.4.0.tar.gz";

// Progress events and all other events go to separate lists, so a test can compare the whole
// progress sequence exactly and still see a stray warning. The mutex guards every member, and the
// readers return copies, so a test never holds a reference into a list that a later emit may grow.
class RecordingEvents final : public EventSink {
 public:
  void emit(std::string_view name, const ordered_json& payload) noexcept override {
    std::lock_guard held(mutex_);
    if (name == kUpdateProgressEvent) {
      // Each progress event is reduced to its percent and status, such as "100 verified". The
      // function is noexcept, so a payload with either member of the wrong type ends the process
      // rather than failing one test.
      progress_.push_back(std::to_string(payload["percent"].get<std::uint64_t>()) + " " +
                          payload["status"].get<std::string>());
      // The whole payload is kept for the last progress event alone, which is enough to test its
      // member order and byte counts.
      last_progress_ = payload;
    } else {
      others_.push_back(std::string(name) + " " + payload.dump());
    }
  }
  std::vector<std::string> progress() {
    std::lock_guard held(mutex_);
    return progress_;
  }
  std::vector<std::string> others() {
    std::lock_guard held(mutex_);
    return others_;
  }
  ordered_json last_progress() {
    std::lock_guard held(mutex_);
    return last_progress_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> progress_;
  std::vector<std::string> others_;
  ordered_json last_progress_;
};

// A test serves a reply at the release host, calls check() to leave a pending update in `state`,
// then calls download() and looks at four places: the confirmations at the service, the recorded
// events, the journal and the install folder. The check has to come first, because a download
// without a pending update is refused before anything is sent.
class UpdateDownload : public SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    // A download is refused while this is false, so every test starts with it set and only the
    // reconciliation test clears it again.
    state->launch_reconciled = true;
    // The install needs this marker in the root. The two failed-install tests remove it to make
    // the install fail after a download that verified.
    std::ofstream(root / "velmor-install-root") << "";
    std::ofstream(root / "velmor-app") << "old program";
    // The archive carries the marker as well as the program, and the program's text differs from
    // the old one, so installed_program() tells which of the two is in place.
    artifact = as_text(testing::make_tar_gz(
        {{"velmor-app", testing::ArchiveEntry::Kind::file, "new program", 0755},
         {"velmor-install-root", testing::ArchiveEntry::Kind::file, "", 0644}}));
    // Every progress confirmation is accepted unless a test scripts another reply over this
    // default.
    service.set_default("POST", kProgressPath, testing::StandInReply::json(200, json::object()));
  }

  static std::string as_text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
  }

  // The attested record of `bytes` at the release host.
  ordered_json record_of(const std::string& bytes, const std::string& signature) {
    return record_of(bytes.size(), sha256_hex(bytes), signature);
  }
  // Size and checksum come in separately from any bytes, so a record can declare an artifact far
  // too large to build in memory.
  ordered_json record_of(std::uint64_t size, const std::string& checksum,
                         const std::string& signature) {
    ordered_json r = {{"id", "0b7f3c52-5c1e-4b8a-9d0e-2f6a1c3b4d5e"},
                      {"version", "1.4.0"},
                      {"download_url", host.origin() + std::string(kArtifactPath)},
                      {"release_notes", "Fixes"},
                      {"required", false},
                      {"size_bytes", size},
                      {"checksum_sha256", checksum},
                      {"updater_signature", signature},
                      {"release_attestation_signature", ""},
                      {"updater_target", "linux-x86_64"},
                      {"allow_downgrade", false}};
    // The record is decoded once with an empty attestation, because the attestation message is
    // built from the decoded release and not from the JSON.
    auto decoded = decode_active_release(r.dump());
    EXPECT_TRUE(decoded.ok() && decoded->has_value());
    const ActiveRelease& a = **decoded;
    // The attestation is signed last, over the finished fields. Setting an attested field after
    // this step would leave a signature that no longer fits the record.
    r["release_attestation_signature"] = testing_support::minisign_keys().sign(
        release_attestation_message(a, a.size_bytes, checksum));
    return r;
  }

  // A successful check of the release of `bytes` (signed as given), leaving the
  // record as the service's active one from here on.
  void check(const std::string& bytes, std::string signature = "") {
    // An empty signature asks for a valid one over `bytes`. A test that wants some other signature
    // text passes it here or builds the record itself and calls check_record().
    if (signature.empty()) signature = testing_support::minisign_keys().sign(bytes);
    check_record(record_of(bytes, signature));
  }
  void check_record(ordered_json record) {
    current_record = std::move(record);
    // This stays as the active release after the check, so the download finds the same record when
    // it asks again. A test that wants a changed release sets a new default afterwards.
    service.set_default("GET", kReleasePath, testing::StandInReply::json(200, current_record));
    service.script("GET", kEndpointPath,
                   testing::StandInReply::json(200, testing::updater_manifest_for(current_record)));
    auto checked = client_check_update(*state);
    // A failed ASSERT here returns from this helper only. The calling test is marked as failed but
    // carries on into its download.
    ASSERT_TRUE(checked.ok()) << checked.error().message();
    ASSERT_TRUE(checked->has_value());
  }

  // Each call builds its own context and runtime and blocks until the download has ended, so a
  // test can read every result right after it returns.
  Status<> download() {
    UpdateDownloadContext context;
    context.events = events;
    context.install_root = root;
    context.main_window_visible = [this](bool visible) {
      {
        // The inner block gives up window_mutex before while_hidden runs, so a hook may take as
        // long as it likes or use the window list without a deadlock.
        std::lock_guard held(window_mutex);
        window.push_back(visible ? "shown" : "hidden");
      }
      // The hook runs on hiding only. The later call that shows the window again must not run it a
      // second time.
      if (!visible && while_hidden) while_hidden();
    };
    Runtime runtime;
    return runtime.block_on(client_download_update(state, std::move(context)));
  }

  std::vector<std::string> confirmations() {
    return testing::progress_confirmations(service, kProgressPath);
  }

  std::vector<DurableUpdateRecord> journal() {
    auto read = read_update_journal_locked(*state);
    EXPECT_TRUE(read.ok());
    // An unreadable journal comes back as an empty list, but the expectation above has already
    // failed the test, so it can't pass for a journal that is truly empty.
    return read.ok() ? read->records : std::vector<DurableUpdateRecord>{};
  }

  // A missing program file reads as an empty string, which equals neither "old program" nor "new
  // program".
  std::string installed_program() {
    std::ifstream in(root / "velmor-app");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // What a download refused before the install leaves: one verification_failed confirmation
  // since the first `before` ones, the old program and an empty journal.
  void expect_refused_download_since(std::size_t before) {
    // Confirmations pile up at the service over a whole test, so only those after the first
    // `before` are compared. In the third pass of a loop whose passes each sent one, `before` is 2
    // and the slice holds the third alone.
    auto sent = confirmations();
    EXPECT_EQ(std::vector<std::string>(sent.begin() + static_cast<long>(before), sent.end()),
              std::vector<std::string>{"0 failed verification_failed"});
    EXPECT_EQ(installed_program(), "old program");
    EXPECT_TRUE(journal().empty());
  }

  // The order of these members matters: `origins` and `ca` read the host in their initialisers, so
  // it has to be built before them. They are destroyed in reverse, which puts the environment back
  // before the host goes away.
  testing::ReleaseHost host;
  testing::ScopedEnv origins{"VELMOR_TEST_UPDATER_ORIGINS", host.origin().c_str()};
  testing::ScopedEnv ca{"VELMOR_TEST_CA_FILE", host.ca_file().c_str()};
  testing::TempDir root_parent;
  // The folder is created while the fixture is being built, because SetUp() already writes the
  // marker and the old program into it.
  std::filesystem::path root = [this] {
    auto p = root_parent.path() / "velmor";
    std::filesystem::create_directories(p);
    return p;
  }();
  std::shared_ptr<SecureUpdaterState> state = std::make_shared<SecureUpdaterState>();
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::mutex window_mutex;
  std::vector<std::string> window;
  // Runs when the window is hidden for the install: after the journal step, before the install.
  std::function<void()> while_hidden;
  std::string artifact;
  ordered_json current_record;
};

TEST_F(UpdateDownload, VerifiedArtifactIsInstalledAndJournalled) {
  host.serve(std::string(kArtifactPath), ReleaseReply::artifact(artifact));
  check(artifact);
  auto done = download();
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_EQ(installed_program(), "new program");
  EXPECT_TRUE(state->restart_ready.load());
  // The service hears of the verified state only, while the page also gets the "downloading" event
  // checked below.
  EXPECT_EQ(confirmations(), std::vector<std::string>{"100 verified"});
  EXPECT_EQ(events->progress(), (std::vector<std::string>{"100 downloading", "100 verified"}));
  // Members in the event's declared order, as the page receives them.
  EXPECT_EQ(events->last_progress().dump(),
            R"({"release_id":"0b7f3c52-5c1e-4b8a-9d0e-2f6a1c3b4d5e","percent":100,"downloaded":)" +
                std::to_string(artifact.size()) + R"(,"total":)" + std::to_string(artifact.size()) +
                R"(,"status":"verified"})");
  auto records = journal();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].recovery, (DurableRecoveryKind{InstallPending{"1.2.6", "1.4.0"}}));
  // The mark of the applied update has to name the very record in the journal, so the two are
  // compared by id and not just for presence.
  EXPECT_EQ(applied_record(*state), records[0].record_id);
  EXPECT_EQ(window, (std::vector<std::string>{"hidden", "shown"}));

  // The check's update went with the download: a second one sends nothing.
  const std::size_t sent = service.requests().size();
  // The successful download used up the pending update. The request count taken just before shows
  // that the refusal happens locally, without asking the service.
  auto again = download();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "No verified update is pending. Check for updates again.");
  EXPECT_EQ(service.requests().size(), sent);
}

// In every case the signed record describes the good artifact and only the host's reply is wrong.
// The exact error text shows which check caught it: the declared length, the running byte count,
// the final count, the hash, the HTTP status or the redirect rule.
TEST_F(UpdateDownload, BadBodiesAreRefusedAndNothingIsInstalled) {
  const std::string good = artifact;
  // Each case edits its own copy of the good reply, so one case's change can't leak into another.
  auto reply_with = [&](auto edit) {
    ReleaseReply r = ReleaseReply::artifact(good);
    edit(r);
    return r;
  };
  const std::string size = std::to_string(good.size());
  std::string flipped = good;
  // One bit is flipped in the middle and the length stays the same, so every size check passes and
  // only the hash can notice.
  flipped[flipped.size() / 2] ^= 1;
  const struct {
    const char* name;
    ReleaseReply reply;
    std::string error;  // a prefix when it ends with "…"
  } cases[] = {
      {"declared one more", reply_with([&](ReleaseReply& r) {
         // The declared length alone is wrong and the body is untouched. For a 1000-byte artifact,
         // 1001 and 999 are both refused, since the length has to match exactly and not merely
         // stay under the bound.
         r.length = ReleaseReply::Length::declared;
         r.declared_length = good.size() + 1;
       }),
       "The update server declared " + std::to_string(good.size() + 1) +
           " bytes, but the signed release record requires " + size + " bytes."},
      {"declared one less", reply_with([&](ReleaseReply& r) {
         r.length = ReleaseReply::Length::declared;
         r.declared_length = good.size() - 1;
       }),
       "The update server declared " + std::to_string(good.size() - 1) +
           " bytes, but the signed release record requires " + size + " bytes."},
      {"one byte to spare", reply_with([](ReleaseReply& r) { r.extra_bytes = 1; }),
       "The update download exceeded its signed size bound and was blocked."},
      {"endless", reply_with([](ReleaseReply& r) { r.endless = true; }),
       "The update download exceeded its signed size bound and was blocked."},
      {"one byte short", reply_with([&](ReleaseReply& r) {
         // No length is declared, so the missing byte can't be caught from the header and shows
         // only in the count when the body ends.
         r.length = ReleaseReply::Length::none;
         r.body.pop_back();
       }),
       "The update download ended at " + std::to_string(good.size() - 1) + " bytes; " + size +
           " bytes were required."},
      {"cut short", reply_with([&](ReleaseReply& r) { r.cut_after = good.size() / 2; }),
       "Secure update download failed: …"},
      {"other bytes", reply_with([&](ReleaseReply& r) { r.body = flipped; }),
       "The update download failed its SHA-256 consistency check."},
      {"not found", reply_with([](ReleaseReply& r) { r.status = 404; }),
       "Secure update download failed: HTTP 404 Not Found"},
      {"redirect off the pinned origins",
       ReleaseReply::redirect("https://localhost:1" + std::string(kArtifactPath)),
       "Secure update download failed: unsafe update download redirect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.serve(std::string(kArtifactPath), c.reply);
    // Every case starts from a fresh check, so none depends on what the refused download before it
    // left pending.
    check(good);
    const std::size_t before = confirmations().size();
    auto done = download();
    ASSERT_FALSE(done.ok());
    // The ellipsis takes three bytes in UTF-8, hence the 3. The text after it comes from the
    // transport and isn't fixed, so only the part before it is compared.
    if (c.error.size() > 3 && c.error.compare(c.error.size() - 3, 3, "…") == 0) {
      const std::string prefix = c.error.substr(0, c.error.size() - 3);
      EXPECT_EQ(done.error().message().rfind(prefix, 0), 0u) << done.error().message();
    } else {
      EXPECT_EQ(done.error().message(), c.error);
    }
    expect_refused_download_since(before);
    EXPECT_FALSE(state->restart_ready.load());
  }
}

TEST_F(UpdateDownload, UnusableTemporaryFolderFailsAsADownloadDoes) {
  host.serve(std::string(kArtifactPath), ReleaseReply::artifact(artifact));
  const std::filesystem::path plain_file = root_parent.path() / "not-a-folder";
  // A plain file in place of a folder gives "Not a directory", while the name "gone" is never
  // created and gives "No such file or directory".
  std::ofstream(plain_file) << "x";
  const struct {
    const char* name;
    std::string tmpdir;
    std::string error;
  } cases[] = {
      {"missing folder", (root_parent.path() / "gone").string(),
       "Could not initialize the secure update download: no usable temporary folder (No such "
       "file or directory)"},
      {"a file", plain_file.string(),
       "Could not initialize the secure update download: no usable temporary folder (Not a "
       "directory)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(artifact);
    const std::size_t before = confirmations().size();
    Status<> done;
    {
      // TMPDIR is changed for the download alone. The block ends before the results are checked
      // and before the next case runs its own check.
      testing::ScopedEnv tmpdir{"TMPDIR", c.tmpdir.c_str()};
      done = download();
    }
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().message(), c.error);
    expect_refused_download_since(before);
  }
}

TEST_F(UpdateDownload, ReleaseChangedBeforeTheDownloadDownloadsNothing) {
  host.serve(std::string(kArtifactPath), ReleaseReply::artifact(artifact));
  check(artifact);
  ordered_json changed = current_record;
  // Only the release notes differ; version, size, checksum and signatures stay as checked. Even
  // such a change has to block the update.
  changed["release_notes"] = "Other notes";
  service.set_default("GET", kReleasePath, testing::StandInReply::json(200, changed));
  auto done = download();
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().message(),
            "The active release changed after it was "
            "checked. The update was blocked; check "
            "again.");
  EXPECT_EQ(confirmations(), std::vector<std::string>{"0 failed release_changed"});
  // The host was ready to serve the artifact, so a count of zero shows that the refusal came
  // before any request for it.
  EXPECT_EQ(host.count(kArtifactPath), 0u);
}

TEST_F(UpdateDownload, ServiceDownForVerifiedWarnsAndInstallsAnyway) {
  host.serve(std::string(kArtifactPath), ReleaseReply::artifact(artifact));
  check(artifact);
  // This is set after the check, so the failing reply meets the download's own confirmation that
  // the artifact verified.
  service.script("POST", kProgressPath, testing::StandInReply::json(503, {{"error", "down"}}));
  auto done = download();
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_EQ(installed_program(), "new program");
  auto others = events->others();
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0].rfind("update:telemetry-warning {\"warning\":\"The update action is safe", 0),
            0u)
      << others[0];
  // The install record took the retry record's place.
  auto records = journal();
  // The failed confirmation needs a retry record and the install needs its own, yet a single
  // record must remain, of the install kind.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<InstallPending>(records[0].recovery));
}

TEST_F(UpdateDownload, FailedInstallShowsTheWindowAndLeavesNoRecord) {
  // The marker inside the archive doesn't help: it is the existing root that has to carry one.
  std::filesystem::remove(root / "velmor-install-root");
  host.serve(std::string(kArtifactPath), ReleaseReply::artifact(artifact));
  check(artifact);
  auto done = download();
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().message().rfind("The verified update could not be installed: ", 0), 0u)
      << done.error().message();
  // The artifact did verify, so that confirmation goes out first. The failure keeps 100 percent,
  // unlike a refused download, which reports 0.
  EXPECT_EQ(confirmations(),
            (std::vector<std::string>{"100 verified", "100 failed install_failed"}));
  // The journal step had already written the install record when the window was hidden, so an
  // empty journal means the failure path took it out again.
  EXPECT_TRUE(journal().empty());
  EXPECT_EQ(recovery_warning(*state), std::nullopt);
  EXPECT_FALSE(state->restart_ready.load());
  // The window has to come back after a failed install too, or the user would be left with no
  // window at all.
  EXPECT_EQ(window, (std::vector<std::string>{"hidden", "shown"}));
}

TEST_F(UpdateDownload, RetryConfirmationDuringTheInstallLeavesTheRecordToTheNewVersion) {
  host.serve(std::string(kArtifactPath), ReleaseReply::artifact(artifact));
  check(artifact);
  // The path gets a valid reply so that a status request, if one were made, would succeed and be
  // counted. The test below expects none.
  service.set_default("GET", "/api/v1/releases/download-status",
                      testing::StandInReply::json(200, nullptr));
  // The page's "Retry confirmation" comes in once the journal step has given up its lock.
  std::optional<Status<>> retried;
  // The retry runs inside the window callback, in the middle of the download, and its result is
  // kept for checking once the download has ended.
  while_hidden = [&] { retried = client_retry_update_telemetry(*state); };
  auto done = download();
  ASSERT_TRUE(done.ok()) << done.error().message();
  // This shows that the hook really ran. Without it the test could go on to read a result that was
  // never set.
  ASSERT_TRUE(retried.has_value());
  ASSERT_FALSE(retried->ok());
  EXPECT_EQ(retried->error().message(),
            "1 update confirmation(s) remain pending. " + std::string(kAwaitingRestartText) +
                " Retry when the matching account and Velmor server are available.");
  // Nothing but the verified confirmation went out, and the install record waits for the
  // restart.
  EXPECT_EQ(confirmations(), std::vector<std::string>{"100 verified"});
  EXPECT_EQ(service.count("GET", "/api/v1/releases/download-status"), 0u);
  // The retry sees an install record while 1.2.6 is still running. It must not take that for a
  // failed update and ask for a rollback.
  EXPECT_FALSE(state->rollback_needed.load());
  EXPECT_EQ(installed_program(), "new program");
  auto records = journal();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].recovery, (DurableRecoveryKind{InstallPending{"1.2.6", "1.4.0"}}));
  EXPECT_EQ(applied_record(*state), records[0].record_id);
}

TEST_F(UpdateDownload, FailedInstallClearsTheMarkOfItsRecord) {
  std::filesystem::remove(root / "velmor-install-root");
  host.serve(std::string(kArtifactPath), ReleaseReply::artifact(artifact));
  check(artifact);
  std::optional<std::string> marked;
  while_hidden = [&] { marked = applied_record(*state); };
  ASSERT_FALSE(download().ok());
  // The mark was present while the window was hidden, which gives the next line its meaning: the
  // mark was cleared, not merely never set.
  EXPECT_TRUE(marked.has_value());
  EXPECT_EQ(applied_record(*state), std::nullopt);
}

TEST_F(UpdateDownload, RefusedWhileTheLaunchReconciliationRuns) {
  host.serve(std::string(kArtifactPath), ReleaseReply::artifact(artifact));
  check(artifact);
  // The flag is cleared after the check, so an update is pending and the refusal can only come
  // from the reconciliation.
  state->launch_reconciled = false;
  auto done = download();
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().message(), kStillReconcilingText);
  // The pending update is read under its own lock. It must still be there, so that the user can
  // download once the reconciliation is over without checking again.
  auto held = state->pending_update_lock.lock();
  EXPECT_TRUE(state->pending_update.has_value());
}

// The kernel's peak resident size of this process, in KiB (VmHWM), or of a
// field like it.
std::uint64_t status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // A line looks like "VmRSS:", a tab, padding, a number and "kB". The caller passes the name
    // with its colon; stoull skips the padding and stops at the unit. A field that isn't found
    // gives 0.
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

TEST_F(UpdateDownload, LargestArtifactStreamsInBoundedMemory) {
  ReleaseReply endless;
  endless.endless = true;
  // The host sends 256 KiB at a time, so a download that held on to its chunks would pass the
  // memory limit below after about 64 of them.
  endless.chunk_bytes = 256 * 1024;
  host.serve(std::string(kArtifactPath), endless);
  // The record declares the largest size allowed, with a checksum and signature of the right shape
  // that fit no body. The endless body crosses the byte bound first, so neither decides the
  // result.
  check_record(record_of(kMaxReleaseSizeBytes, std::string(64, 'a'), std::string(100, 's')));
  // The peak from here on: the kernel resets VmHWM to the current size.
  std::ofstream("/proc/self/clear_refs") << "5";
  // The idle size is taken after the check and with the host already running, so the difference
  // measures the download and not the fixture. The host shares this process, so its sending
  // buffers count too.
  const std::uint64_t idle = status_kib("VmRSS:");
  auto done = download();
  const std::uint64_t peak = status_kib("VmHWM:");
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().message(),
            "The update download exceeded its signed size bound and was blocked.");
  std::printf("peak resident size over idle for a %llu-byte artifact: %llu KiB\n",
              static_cast<unsigned long long>(kMaxReleaseSizeBytes),
              static_cast<unsigned long long>(peak - idle));
#if !defined(__SANITIZE_ADDRESS__) && !VELMOR_HAS_FEATURE(address_sanitizer)
  // AddressSanitizer keeps freed blocks resident in its quarantine, so the figure bounds the
  // program's own memory only in the plain build.
  EXPECT_LE(peak - idle, 16u * 1024u);
#endif
  // The host counts a chunk once its write returns, and the bound is a whole number of chunks:
  // the chunk that crossed it may still be under way, or cut off, when the download has ended.
  // The text above says that the download went past the bound.
  EXPECT_GE(host.bytes_sent(), kMaxReleaseSizeBytes);
  EXPECT_EQ(installed_program(), "old program");
}

}  // namespace
}  // namespace velmor::app

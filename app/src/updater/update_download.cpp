/*
 * Downloads the pending update, verifies it, journals the coming install and then installs it.
 * client_download_update hands the blocking parts to run_blocking_result: prepare_install takes
 * the update out of the shared state and carries it as far as the journal record, and the install
 * follows once the bridge is quiet and the window hidden. Success keeps the record for the new
 * version and sets the restart flag. After a failed install the failure is confirmed, the record's
 * mark is cleared, and the window and, if the account is unchanged, the bridge come back.
 */
#include "velmor/app/updater/update_download.hpp"

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "velmor/app/bridge/bridge_activation.hpp"
#include "velmor/app/bridge/bridge_manager.hpp"
#include "velmor/app/commands/command_table.hpp"
#include "velmor/app/commands/event_sink.hpp"
#include "velmor/app/session/account_epoch.hpp"
#include "velmor/app/updater/active_release.hpp"
#include "velmor/app/updater/checked_update.hpp"
#include "velmor/app/updater/download_sink.hpp"
#include "velmor/app/updater/release_signature.hpp"
#include "velmor/app/updater/secure_updater_state.hpp"
#include "velmor/app/updater/update_check.hpp"
#include "velmor/app/updater/update_journal.hpp"
#include "velmor/app/updater/update_progress.hpp"
#include "velmor/app/updater/updater_origins.hpp"
#include "velmor/app/updater/updater_settings.hpp"
#include "velmor/base/hex.hpp"
#include "velmor/base/random.hpp"
#include "velmor/core/crypto/sha256.hpp"
#include "velmor/core/net/http_client.hpp"
#include "velmor/core/records/stored_credentials.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/platform/process_table.hpp"
#include "velmor/platform/release_tree.hpp"

namespace velmor::app {
namespace {

using Code = UpdateTelemetryErrorCode;
using Status_ = UpdateTelemetryStatus;

constexpr std::string_view kNothingPendingText =
    "No verified update is pending. Check for updates again.";
constexpr std::string_view kInstallSignInText = "Sign in before installing an update.";
constexpr std::string_view kChangedBeforeText =
    "The active release changed after it was checked. The update was blocked; "
    "check again.";
constexpr std::string_view kChangedWhileText =
    "The active release changed while it was downloading. The verified bytes "
    "were not installed.";
constexpr std::string_view kJournalFailedText =
    "The verified update was not installed because Velmor could not durably "
    "save its "
    "OS-protected install confirmation: ";
constexpr std::string_view kInstallFailedText = "The verified update could not be installed: ";
constexpr std::string_view kInitFailedText = "Could not initialize the secure update download: ";

// The two failures that come before the verified confirmation carry 0; the verified outcome and
// the install failure after it carry 100.
const UpdateConfirmation kReleaseChanged{0, Status_::failed, Code::release_changed};
const UpdateConfirmation kVerificationFailed{0, Status_::failed, Code::verification_failed};
const UpdateConfirmation kVerified{100, Status_::verified, std::nullopt};
const UpdateConfirmation kInstallFailed{100, Status_::failed, Code::install_failed};

std::string with_warning(std::string text, const std::optional<std::string>& warning) {
  if (warning) {
    text += ' ';
    text += *warning;
  }
  return text;
}

// The download itself; every failure is the text for the verification-failure
// path.
Result<platform::ScopedFd> download_verified(const CheckedUpdate& checked, EventSink& events) {
  auto url =
      check_signed_download_url(checked.update.download_url().serialize(), checked.pinned_origins);
  if (!url) return err(std::move(url).error());
  // The bytes go to an unnamed file of the temporary folder (TMPDIR, else /tmp).
  std::error_code no_folder;
  const std::filesystem::path temporary = std::filesystem::temp_directory_path(no_folder);
  if (no_folder) {
    return err(std::string(kInitFailedText) + "no usable temporary folder (" + no_folder.message() +
               ")");
  }
  auto file = platform::create_unnamed_file(temporary);
  if (!file) return err(std::string(kInitFailedText) + file.error().message());

  HttpClientOptions options;
  options.max_idle_connections = 0;
  options.extra_ca_file = configured_updater_ca_file();
  const HttpClient client(std::move(options));
  HttpRequest request;
  request.method = "GET";
  request.url = url->serialize();
  // The connection gets 15 seconds and the whole transfer 600, so ten minutes is the longest a
  // slow download may last.
  request.connect_timeout = std::chrono::seconds(15);
  request.total_timeout = std::chrono::seconds(600);
  request.redirects = update_download_redirect_policy(checked.pinned_origins);

  ExpectedDownload expected;
  expected.release_id = checked.validated.release.id;
  expected.size_bound = checked.validated.size_bound;
  expected.checksum = checked.validated.checksum;
  expected.signature = checked.update.signature();
  expected.public_key = checked.public_key;
  // The sink takes over the file and the expected values. The receiver's callbacks refer to it, so
  // it must stay alive until `receive` has returned.
  DownloadSink sink(std::move(expected), events, std::move(*file));
  HttpStreamReceiver receiver;
  receiver.on_head = [&sink](long status, const HttpHeaders& headers) {
    return sink.head(status, headers);
  };
  receiver.on_chunk = [&sink](std::string_view piece) { return sink.chunk(piece); };
  auto reply = client.receive(request, receiver);
  // Asked before the reply, because a refusal by the sink may also show up as a failed request,
  // and the sink's text names the actual cause.
  if (sink.failure()) return err(std::move(*sink.failure()));
  if (!reply) {
    return err("Secure update download failed: " + update_download_request_error(reply.error()));
  }
  // `reply->url` is where the transfer ended after any redirects, so it has to pass the same
  // origin check as the starting address before the file is handed on.
  if (auto final_url = check_signed_download_url(reply->url, checked.pinned_origins); !final_url) {
    return err(std::move(final_url).error());
  }
  return sink.finish();
}

// A download that passed every check, journalled and ready to install.
struct PreparedInstall {
  CheckedUpdate checked;
  StoredCredentials session;
  platform::ScopedFd artifact;
  DurableUpdateRecord record;
};

// Goes from the pending update to a journalled record, all before the install starts. A changed
// release or a failed download is confirmed as failed before the error returns; a recheck that
// cannot be completed returns its own error without a confirmation.
Result<PreparedInstall> prepare_install(SecureUpdaterState& state, EventSink& events) {
  std::optional<CheckedUpdate> taken;
  {
    auto held = state.pending_update_lock.lock();
    if (!held) return err(std::string(kUpdaterStateUnavailableText));
    // Taken out while the lock is held, so two calls cannot get the same update. It is not put
    // back on failure: after any later error the user has to check for updates again.
    taken = std::exchange(state.pending_update, std::nullopt);
  }
  if (!taken) return err(std::string(kNothingPendingText));
  CheckedUpdate checked = std::move(*taken);
  // Refers into `checked`, and the `confirm` closure uses it too; neither may be used once
  // `checked` is moved at the end.
  const ActiveRelease& release = checked.validated.release;

  VELMOR_ASSIGN_OR_RETURN(StoredCredentials session,
                          load_signed_in_credentials(kInstallSignInText));
  auto confirm = [&](const UpdateConfirmation& confirmation) {
    return confirm_update_progress(state, session, release.id, release.updater_target,
                                   confirmation);
  };

  VELMOR_ASSIGN_OR_RETURN(bool unchanged, recheck_active_release(session, checked));
  if (!unchanged) {
    return err(with_warning(std::string(kChangedBeforeText), confirm(kReleaseChanged)));
  }

  auto downloaded = download_verified(checked, events);
  if (!downloaded) {
    return err(with_warning(downloaded.error().message(), confirm(kVerificationFailed)));
  }

  PreparedInstall prepared;
  {
    // Held through the second recheck, the journal write and the mark, so a reconciliation that
    // takes this lock cannot find the record still unmarked.
    auto reconciling = state.reconcile_lock.lock();
    if (!reconciling) return err(std::string(kReconcileFlowUnavailableText));
    // The download may have taken minutes, so the release is compared again before its bytes may
    // be installed.
    VELMOR_ASSIGN_OR_RETURN(bool still_unchanged, recheck_active_release(session, checked));
    if (!still_unchanged) {
      return err(with_warning(std::string(kChangedWhileText), confirm(kReleaseChanged)));
    }
    // A warning here goes out as an event and does not stop the install.
    if (auto warning = confirm(kVerified)) {
      events.emit(kUpdateTelemetryWarningEvent, {{"warning", *warning}});
    }
    emit_update_progress(events, release.id, 100, checked.validated.size_bound,
                         checked.validated.size_bound, "verified");

    VELMOR_ASSIGN_OR_RETURN(std::string binding, update_user_binding(session));
    VELMOR_ASSIGN_OR_RETURN(std::string from_version, running_package_version());
    prepared.record.record_id = random_uuid_v4();
    prepared.record.user_binding = std::move(binding);
    prepared.record.release_id = release.id;
    prepared.record.updater_target = release.updater_target;
    prepared.record.install_id = std::string(session.install_id.view());
    prepared.record.recovery = InstallPending{std::move(from_version), release.version};
    // The record has to be saved before the install begins, since the new version relies on it to
    // confirm the update. A failed save ends the update here with nothing installed.
    if (auto appended = journal_append_record(state, prepared.record); !appended) {
      return err(std::string(kJournalFailedText) + appended.error().message());
    }
    // Marked while the lock is still held: a reconciliation that starts once it is released
    // (a "Retry confirmation" during the install) leaves the record to the new version.
    set_applied_record(state, prepared.record.record_id);
  }
  prepared.artifact = std::move(*downloaded);
  prepared.session = std::move(session);
  prepared.checked = std::move(checked);
  return prepared;
}

// What a failed install leaves: the failure confirmed, the install record
// removed unless a retry record took its place.
std::string settle_failed_install(SecureUpdaterState& state, const PreparedInstall& prepared,
                                  const std::string& plugin_error) {
  const ActiveRelease& release = prepared.checked.validated.release;
  // With a warning the journal is left alone, because the entry there may by now be a retry record
  // that is still needed.
  if (auto warning = confirm_update_progress(state, prepared.session, release.id,
                                             release.updater_target, kInstallFailed)) {
    return std::string(kInstallFailedText) + plugin_error + ". " + *warning;
  }
  if (auto removed = journal_remove_record(state, prepared.record); !removed) {
    return removed.error().message();
  }
  // Reached only when the failure was confirmed and the record removed, so the recovery warning
  // has nothing left to announce.
  set_recovery_warning(state, std::nullopt);
  return std::string(kInstallFailedText) + plugin_error;
}

}  // namespace

// Both parameters are taken by value, because the coroutine frame must keep them alive across each
// suspension.
asio::awaitable<Status<>> client_download_update(std::shared_ptr<SecureUpdaterState> state,
                                                 UpdateDownloadContext context) {
  if (!state->launch_reconciled.load()) co_return err(std::string(kStillReconcilingText));
  std::shared_ptr<EventSink> events = context.events;
  if (events == nullptr) events = std::make_shared<NullEventSink>();

  // Each step is named, not a temporary: g++ 12 destroys a closure made inside
  // a co_await twice.
  auto prepare = [state, events]() { return prepare_install(*state, *events); };
  // A failure up to here returns with the bridge and the window untouched.
  VELMOR_CO_ASSIGN_OR_RETURN(PreparedInstall ready,
                             co_await run_blocking_result(std::move(prepare)));
  // Shared by the install and settle closures, which keeps the artifact's descriptor open and the
  // record at hand for both.
  auto prepared = std::make_shared<PreparedInstall>(std::move(ready));

  // The bridge goes quiet for the install; a drain leaves it signing out.
  const std::uint64_t epoch = account_epoch();
  if (context.bridge != nullptr) {
    co_await drain_bridge(context.bridge);
    co_await deactivate_bridge(context.bridge);
  }
  if (context.main_window_visible) context.main_window_visible(false);

  const std::filesystem::path root = context.install_root;
  auto install = [prepared, root]() -> Status<> {
    platform::terminate_running_adapters();
    return prepared->checked.update.install(prepared->artifact.get(), root);
  };
  auto installed = co_await run_blocking_result(std::move(install));
  if (installed) {
    // The bridge stays quiet and the applied mark stays set, since the new version takes over
    // after the restart.
    state->restart_ready.store(true);
    // The window holds the only way on ("Restart to Update"): show it again.
    if (context.main_window_visible) context.main_window_visible(true);
    co_return Status<>{};
  }

  if (context.main_window_visible) context.main_window_visible(true);
  const std::string plugin_error = installed.error().message();
  // The mark is cleared only after settling, so until then a reconciliation leaves the record
  // alone.
  auto settle = [state, prepared, plugin_error]() -> Result<std::string> {
    std::string text = settle_failed_install(*state, *prepared, plugin_error);
    clear_applied_record(*state, prepared->record.record_id);
    return text;
  };
  auto settled = co_await run_blocking_result(std::move(settle));
  // The signed-in user keeps a working bridge, unless an account action came in
  // meanwhile.
  if (context.bridge != nullptr && account_epoch() == epoch) {
    context.bridge->signing_out.exchange(false);
    (void)co_await activate_bridge_session(context.bridge);
  }
  // The install has failed however the settling went, so both returns are errors; a settled text
  // becomes the message.
  if (!settled) co_return err(std::move(settled).error());
  co_return err(std::move(*settled));
}

}  // namespace velmor::app

/*
 * Delivers the journal's records to the server and reports how recovery stands. For each record of
 * the signed-in installation, `reconcile_update_journal` asks what the server has recorded, plans
 * the confirmations still owed, posts them in order and removes the record once all have gone
 * through. Failures on single records are collected into one warning, so one of them does not hold
 * up the rest. The launch run and the manual retry share this path and differ in how they pass on
 * an error.
 */
#include "velmor/app/updater/update_reconciliation.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "velmor/app/client/authenticated_request.hpp"
#include "velmor/app/updater/active_release.hpp"
#include "velmor/app/updater/secure_updater_state.hpp"
#include "velmor/app/updater/update_progress.hpp"
#include "velmor/core/build_info.hpp"
#include "velmor/core/records/stored_credentials.hpp"
#include "velmor/core/records/stored_session.hpp"

namespace velmor::app {
namespace {

constexpr std::string_view kDownloadStatusPath = "/api/v1/releases/download-status?release_id=";

bool plans_failure(const std::vector<UpdateConfirmation>& plan) {
  for (const auto& confirmation : plan) {
    if (confirmation.status == UpdateTelemetryStatus::failed) return true;
  }
  return false;
}

// The records that the installation `install_id` can still deliver. Every sign-in registers a
// new installation, so a record of another one is owed to no one who can send it: it is neither
// sent nor reported, and it waits only to make room in a full journal.
std::size_t records_of_installation(const DurableUpdateJournal& journal,
                                    std::string_view install_id) {
  return static_cast<std::size_t>(
      std::count_if(journal.records.begin(), journal.records.end(),
                    [&](const DurableUpdateRecord& r) { return r.install_id == install_id; }));
}

// The count is taken from the journal as read again after the run, not from the number of
// failures: a record appended meanwhile is counted without having a failure.
std::string summary_text(std::size_t remaining, const std::vector<std::string>& failures) {
  std::string joined;
  for (const auto& failure : failures) {
    if (!joined.empty()) joined += ' ';
    joined += failure;
  }
  return std::to_string(remaining) + " update confirmation(s) remain pending. " + joined +
         " Retry when the matching account and Velmor server are available.";
}

}  // namespace

// An empty outcome means that the server has nothing recorded, or that the record already holds
// its confirmation and needs no question. An unknown status or shape is an error, because taking
// it for "nothing recorded" would make `plan_confirmations` choose from a wrong state.
Result<std::optional<UpdateTelemetryStatus>> fetch_download_status(
    const StoredCredentials& session, const DurableUpdateRecord& record) {
  using Outcome = std::optional<UpdateTelemetryStatus>;
  if (std::holds_alternative<UpdateConfirmation>(record.recovery)) return Outcome();
  // The id goes into the query as it stands; a record read from the journal has passed the UUID
  // check.
  auto reply =
      authenticated_get_json(session, std::string(kDownloadStatusPath) + record.release_id);
  if (!reply) return err(std::move(reply).error());
  if (reply->is_null()) return Outcome();
  if (reply->is_object()) {
    auto status = reply->find("status");
    if (status != reply->end() && status->is_string()) {
      if (auto known = telemetry_status_from_name(status->get<std::string>())) {
        return Outcome(*known);
      }
    }
  }
  return err(std::string(kInvalidConfirmationStateText));
}

// Works out what is still owed. Take a pending install from 1.4.0 to 1.5.0. Running 1.4.0 gives a
// failed confirmation; running 1.5.0 gives installed alone if verified is recorded, and otherwise
// verified followed by installed.
std::vector<UpdateConfirmation> plan_confirmations(const DurableUpdateRecord& record,
                                                   std::optional<UpdateTelemetryStatus> recorded,
                                                   std::string_view running_version) {
  if (const auto* confirmation = std::get_if<UpdateConfirmation>(&record.recovery)) {
    return {*confirmation};
  }
  const auto& install = std::get<InstallPending>(record.recovery);
  // Tested before the version, so an install already recorded is not reported as failed once some
  // other version runs. The empty plan lets the caller remove the record without sending anything.
  if (recorded == UpdateTelemetryStatus::installed) return {};
  if (running_version != install.target_version) {
    return {{100, UpdateTelemetryStatus::failed, UpdateTelemetryErrorCode::install_failed}};
  }
  if (recorded == UpdateTelemetryStatus::verified) {
    return {{100, UpdateTelemetryStatus::installed, std::nullopt}};
  }
  return {{100, UpdateTelemetryStatus::verified, std::nullopt},
          {100, UpdateTelemetryStatus::installed, std::nullopt}};
}

// `reconcile_lock` is held for the whole run, so two runs cannot send the same records side by
// side. `journal_lock` is taken only inside the journal calls, which leaves other code free to
// append during the requests.
Status<> reconcile_update_journal(SecureUpdaterState& state, std::string_view running_version) {
  auto held = state.reconcile_lock.lock();
  if (!held) return err(std::string(kReconcileFlowUnavailableText));
  VELMOR_ASSIGN_OR_RETURN(DurableUpdateJournal journal, read_update_journal_locked(state));
  // With nothing to deliver, the run ends before it asks for a signed-in session.
  if (journal.records.empty()) {
    set_recovery_warning(state, std::nullopt);
    return {};
  }
  VELMOR_ASSIGN_OR_RETURN(const StoredCredentials session,
                          load_signed_in_credentials(kReconcileSignInText));
  VELMOR_ASSIGN_OR_RETURN(std::string binding, update_user_binding(session));
  const std::optional<std::string> applied = applied_record(state);

  std::vector<std::string> failures;
  // The loop walks a local copy; `journal_remove_record` changes the stored journal and does not
  // disturb it.
  for (const DurableUpdateRecord& record : journal.records) {
    if (record.install_id != session.install_id.view()) continue;
    // An install this process made waits for the new version, which alone can confirm it.
    if (applied && record.record_id == *applied) {
      // Planned now, the record would set the old running version against the target and be
      // reported as a failed install.
      failures.emplace_back(kAwaitingRestartText);
      continue;
    }
    if (record.user_binding != binding) {
      failures.emplace_back(
          "A pending update confirmation belongs to a different signed-in account.");
      continue;
    }
    if (record.updater_target != release_target()) {
      failures.emplace_back("A pending update confirmation targets a different platform.");
      continue;
    }
    auto recorded = fetch_download_status(session, record);
    if (!recorded) {
      failures.push_back("The server could not read a pending update confirmation (" +
                         recorded.error().message() + ").");
      continue;
    }
    const auto plan = plan_confirmations(record, *recorded, running_version);
    bool delivered = true;
    for (const auto& confirmation : plan) {
      auto posted =
          post_update_progress(session, record.release_id, record.updater_target, confirmation);
      if (!posted) {
        failures.push_back("The server could not verify a pending update confirmation (" +
                           posted.error().message() + ").");
        delivered = false;
        // A later confirmation is not sent after an earlier one failed. The record stays, and the
        // next run plans afresh: if verified is recorded by then, only installed is sent.
        break;
      }
    }
    // Set even if the post failed, since the need for a rollback does not depend on the server
    // hearing of it. A journalled failure such as `verification_failed` sets it too.
    if (plans_failure(plan)) state.rollback_needed.store(true);
    if (!delivered) continue;
    VELMOR_RETURN_IF_ERROR(journal_remove_record(state, record));
  }
  // Records of other installations may still be in the journal; they do not keep the warning up.
  if (failures.empty()) {
    set_recovery_warning(state, std::nullopt);
    return {};
  }
  VELMOR_ASSIGN_OR_RETURN(DurableUpdateJournal left, read_update_journal_locked(state));
  std::string summary =
      summary_text(records_of_installation(left, session.install_id.view()), failures);
  set_recovery_warning(state, summary);
  return err(std::move(summary));
}

void run_launch_reconciliation(SecureUpdaterState& state, std::string running_version) {
  if (auto done = reconcile_update_journal(state, running_version); !done) {
    // Errors that end the run early, such as a missing sign-in, have set no warning yet, so it is
    // set here.
    set_recovery_warning(state, done.error().message());
  }
  // Set after a failed run as well: it says that the launch attempt is over, not that it
  // succeeded.
  state.launch_reconciled.store(true);
}

Status<> client_retry_update_telemetry(SecureUpdaterState& state) {
  VELMOR_ASSIGN_OR_RETURN(std::string running, running_package_version());
  return reconcile_update_journal(state, running);
}

// The replace handler puts substitute characters for invalid UTF-8 in the warning, where the
// strict one used for the journal would throw.
std::string serialize_update_recovery_status(const UpdateRecoveryStatus& status) {
  nlohmann::ordered_json out;
  out["pending_recovery"] = status.pending_recovery;
  out["warning"] = status.warning ? nlohmann::ordered_json(*status.warning) : nullptr;
  out["restart_ready"] = status.restart_ready;
  out["launch_reconciled"] = status.launch_reconciled;
  out["rollback_needed"] = status.rollback_needed;
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<UpdateRecoveryStatus> client_update_telemetry_status(SecureUpdaterState& state) {
  VELMOR_ASSIGN_OR_RETURN(DurableUpdateJournal journal, read_update_journal_locked(state));
  UpdateRecoveryStatus status;
  // Pending: what the signed-in installation can still deliver. Without a stored session no
  // record can be sent; when the session cannot be read, every record counts.
  auto loaded = load_stored_credentials();
  if (!loaded) {
    status.pending_recovery = !journal.records.empty();
  } else if (loaded->has_value()) {
    status.pending_recovery = records_of_installation(journal, (**loaded).install_id.view()) > 0;
  }
  {
    // The lock covers the warning only. The flags below are read one by one afterwards, so
    // together they need not show a single moment.
    auto held = state.warning_lock.lock();
    if (!held) return err(std::string(kRecoveryStateUnavailableText));
    status.warning = state.warning;
  }
  status.restart_ready = state.restart_ready.load();
  status.launch_reconciled = state.launch_reconciled.load();
  status.rollback_needed = state.rollback_needed.load();
  return status;
}

}  // namespace velmor::app

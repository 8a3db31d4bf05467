#pragma once
// Delivering what the recovery journal still owes the service: confirmations that did not get
// through at the time, and the outcome of installs, which only the newly started version knows.
// It runs once at launch (the check and the download refuse until it has ended) and on the
// page's "Retry confirmation". Only records of the signed-in account, this installation and
// this platform are sent; a record is removed once everything it owed was delivered. Records of
// another installation (an earlier sign-in) can never be sent: they are passed over, neither
// reported nor counted as pending.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/app/updater/update_confirmation.hpp"
#include "velmor/app/updater/update_journal.hpp"
#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"

namespace velmor {
struct StoredCredentials;
}

namespace velmor::app {

struct SecureUpdaterState;

inline constexpr std::string_view kReconcileSignInText =
    "Sign in to retry pending update confirmation.";
inline constexpr std::string_view kInvalidConfirmationStateText =
    "The server returned an invalid updater confirmation state.";
inline constexpr std::string_view kAwaitingRestartText =
    "A pending update confirmation waits for Velmor to restart.";

// What the service recorded for a release: none when nothing was. A `telemetry` record is
// answered with none without a request.
Result<std::optional<UpdateTelemetryStatus>> fetch_download_status(
    const StoredCredentials& session, const DurableUpdateRecord& record);

// The confirmations a record still owes, in the order they go out.
std::vector<UpdateConfirmation> plan_confirmations(const DurableUpdateRecord& record,
                                                   std::optional<UpdateTelemetryStatus> recorded,
                                                   std::string_view running_version);

// Nothing when everything owed was delivered (or nothing was owed); else the summary text,
// which is also the state's warning. Runs on a blocking thread.
Status<> reconcile_update_journal(SecureUpdaterState& state, std::string_view running_version);

// The launch's reconciliation: a failure becomes the warning, and the check and the download
// are let go in every case.
void run_launch_reconciliation(SecureUpdaterState& state, std::string running_version);

// The page's retry.
Status<> client_retry_update_telemetry(SecureUpdaterState& state);

// The page's view of the updater's recovery, members in this order.
struct UpdateRecoveryStatus {
  bool pending_recovery = false;
  std::optional<std::string> warning;
  bool restart_ready = false;
  bool launch_reconciled = false;
  bool rollback_needed = false;
};
std::string serialize_update_recovery_status(const UpdateRecoveryStatus& status);
Result<UpdateRecoveryStatus> client_update_telemetry_status(SecureUpdaterState& state);

}  // namespace velmor::app

#pragma once
// The secure updater's one process-wide state object. Lock order: `reconcile_lock` before
// `journal_lock`, and `reconcile_lock` before the warning's lock; `journal_lock` and the
// warning's lock are never held together. A lock whose holder was unwound by an exception is
// broken for the rest of the process (see breakable_mutex.hpp).

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/app/updater/checked_update.hpp"
#include "velmor/core/async/breakable_mutex.hpp"

namespace velmor::app {

inline constexpr std::string_view kUpdaterStateUnavailableText =
    "The secure updater state is unavailable.";
inline constexpr std::string_view kRecoveryStateUnavailableText =
    "The updater recovery state is unavailable.";
inline constexpr std::string_view kReconcileFlowUnavailableText =
    "The updater reconciliation flow is unavailable.";

struct SecureUpdaterState {
  // The update verified by the last successful check, for the download to take.
  BreakableMutex pending_update_lock;
  std::optional<CheckedUpdate> pending_update;
  // The last update-confirmation warning for the user; changed only by set_recovery_warning.
  BreakableMutex warning_lock;
  std::optional<std::string> warning;
  // Held for every read and every read-modify-write of the recovery journal.
  BreakableMutex journal_lock;
  // Held for a whole reconciliation, across its requests to the service.
  BreakableMutex reconcile_lock;
  std::atomic<bool> restart_ready{false};
  std::atomic<bool> launch_reconciled{false};
  std::atomic<bool> rollback_needed{false};
  // The install record of an update this process is installing or installed and that waits
  // for the restart: only the new version can confirm it, so this process's reconciliations
  // leave it alone.
  std::mutex applied_record_lock;
  std::optional<std::string> applied_record_id;
};

// Replaces the warning (none clears it). A broken warning lock drops the new text silently.
void set_recovery_warning(SecureUpdaterState& state, std::optional<std::string> text);
// The install record of an install under way or waiting for its restart, set before
// `reconcile_lock` is given up so that no reconciliation sees that record unmarked.
void set_applied_record(SecureUpdaterState& state, std::string record_id);
// Clears the mark when it is still `record_id`'s (the install failed).
void clear_applied_record(SecureUpdaterState& state, std::string_view record_id);
std::optional<std::string> applied_record(SecureUpdaterState& state);

// The stored warning; none when there is none or its lock is broken.
std::optional<std::string> recovery_warning(SecureUpdaterState& state);

}  // namespace velmor::app

/*
 * Guards the recovery warning and the applied record's id, each behind its own lock; readers get
 * copies. When the warning's lock is unavailable, a write is dropped and a read gives none.
 */
#include "velmor/app/updater/secure_updater_state.hpp"

namespace velmor::app {

void set_recovery_warning(SecureUpdaterState& state, std::optional<std::string> text) {
  auto held = state.warning_lock.lock();
  if (!held) return;
  state.warning = std::move(text);
}

std::optional<std::string> recovery_warning(SecureUpdaterState& state) {
  auto held = state.warning_lock.lock();
  if (!held) return std::nullopt;
  return state.warning;
}

void set_applied_record(SecureUpdaterState& state, std::string record_id) {
  std::lock_guard held(state.applied_record_lock);
  state.applied_record_id = std::move(record_id);
}

// Clears only a matching id, so a late call for record A leaves a newer record B marked.
void clear_applied_record(SecureUpdaterState& state, std::string_view record_id) {
  std::lock_guard held(state.applied_record_lock);
  if (state.applied_record_id == record_id) state.applied_record_id.reset();
}

std::optional<std::string> applied_record(SecureUpdaterState& state) {
  std::lock_guard held(state.applied_record_lock);
  return state.applied_record_id;
}

}  // namespace velmor::app

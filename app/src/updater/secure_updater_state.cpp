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

}  // namespace velmor::app

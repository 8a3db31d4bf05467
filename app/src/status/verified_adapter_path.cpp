/*
 * Keeps one adapter check result for the whole process under a mutex: the first `set` wins, and
 * `get` returns a copy, empty until then.
 */
#include "velmor/app/status/verified_adapter_path.hpp"

namespace velmor::app {

bool AdapterCheckCell::set(AdapterCheckResult result) {
  std::lock_guard lock(mutex_);
  if (value_) return false;
  value_ = std::move(result);
  return true;
}

std::optional<AdapterCheckResult> AdapterCheckCell::get() const {
  std::lock_guard lock(mutex_);
  return value_;
}

AdapterCheckCell& verified_adapter_path() {
  static AdapterCheckCell cell;
  return cell;
}

}  // namespace velmor::app

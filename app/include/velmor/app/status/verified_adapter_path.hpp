#pragma once
// The outcome of the start-up check of the installed adapter executable. The setup hook fills
// the process-wide cell once; the status record only reads it, and reports the adapter as not
// yet verified while it is empty. A re-installed adapter is therefore seen at the next start.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::app {

inline constexpr std::string_view kAdapterNotVerifiedText =
    "The installed Velmor MCP adapter has not been verified. Reinstall Velmorix.";
inline constexpr std::string_view kAdapterUnverifiableText =
    "The installed Velmor MCP adapter could not be verified as an absolute regular file. "
    "Reinstall Velmorix.";

struct AdapterCheckResult {
  // The adapter's canonical absolute path, or empty when the check failed.
  std::string path;
  // Why the check failed; empty when it passed.
  std::string error;

  static AdapterCheckResult verified(std::string canonical_path) {
    return {std::move(canonical_path), {}};
  }
  static AdapterCheckResult failed(std::string text = std::string(kAdapterUnverifiableText)) {
    return {{}, std::move(text)};
  }
  bool ok() const { return error.empty(); }
};

// A cell that takes one value and keeps it: later sets are refused, reads never block on one.
class AdapterCheckCell {
 public:
  // True when this call filled the cell; false (and nothing changes) when it was set already.
  bool set(AdapterCheckResult result);
  std::optional<AdapterCheckResult> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<AdapterCheckResult> value_;
};

// The process-wide cell.
AdapterCheckCell& verified_adapter_path();

}  // namespace velmor::app

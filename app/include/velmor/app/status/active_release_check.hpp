#pragma once
// The status refresh's look at the active release: whether the page should offer an update, and
// whether it is mandatory or a rollback. A release whose metadata is incomplete or unsafe is
// never offered; the reason becomes the status's update error instead. Downloading and
// verifying a release belong to the secure updater.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/base/result.hpp"

namespace velmor {
struct StoredCredentials;
}

namespace velmor::app {

struct OfferedRelease {
  std::string latest_version;  // the reply's `version` as received (a leading `v` kept)
  std::string release_notes;
  bool required = false;
  bool is_rollback = false;  // older than the installed program

  bool operator==(const OfferedRelease&) const = default;
};

struct ReleaseCheck {
  std::optional<OfferedRelease> release;  // none: no update offered
  std::string update_error;               // empty unless the check failed
};

// Shorter than this, a minisign signature cannot be whole.
inline constexpr std::size_t kMinimumSignatureBytes = 64;

// The service's reply on this platform's active release, as text: asked with the stored session
// (the busy gate, one renewal on 401). The status's offer and the updater's signed record are
// both read from it.
Result<std::string> fetch_active_release_reply(const StoredCredentials& session);

// Asks the service for the active release with the stored sign-in. Never fails the caller. A
// build without an updater key or origins (build_keys.hpp) asks nothing and offers nothing.
ReleaseCheck check_active_release(const StoredCredentials& credentials);

// The decision on one reply of the active-release endpoint against `installed_version`.
ReleaseCheck evaluate_active_release(const nlohmann::json& reply,
                                     std::string_view installed_version);

// 64 lower-case hex digits, after trimming and lower-casing; else its error text.
Result<std::string> validate_release_checksum(std::string_view text);
// An absolute https URL without credentials or fragment (query allowed); else its error text.
Result<std::string> validate_download_url(std::string_view text);

}  // namespace velmor::app

#pragma once
// The service's signed record of the active release for this platform, and its validation. A
// record that fails any step is never used for anything: an update is offered, downloaded and
// installed only on a record that passed every check here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/app/status/active_release_check.hpp"
#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"

namespace velmor {
struct StoredCredentials;
}

namespace velmor::app {

struct CheckedUpdate;

inline constexpr std::string_view kIncompleteReleaseText =
    "The server returned incomplete signed-update metadata.";
// The largest installer accepted, 512 MiB.
inline constexpr std::uint64_t kMaxReleaseSizeBytes = 536870912;

// The record exactly as the service sent it; no text in it is ever rewritten.
struct ActiveRelease {
  std::string id;
  std::string version;
  std::string download_url;
  std::string release_notes;  // empty when absent
  bool required = false;
  std::uint64_t size_bytes = 0;
  std::string checksum_sha256;
  std::string updater_signature;
  std::string release_attestation_signature;
  std::string updater_target;
  bool allow_downgrade = false;  // false when absent

  bool operator==(const ActiveRelease&) const = default;
};

struct ValidatedRelease {
  ActiveRelease release;
  std::uint64_t size_bound = 0;  // `size_bytes`, 1 to kMaxReleaseSizeBytes
  std::string checksum;          // 64 lower-case hexadecimal digits
};

// Reads one reply body of the active-release endpoint. None: the body is the JSON null (no
// release is active). A repeated member, a member of another type or a missing required one
// gives kIncompleteReleaseText; a body that is not JSON at all gives the request layer's JSON
// text, as any other JSON request would.
Result<std::optional<ActiveRelease>> decode_active_release(std::string_view body);

// Asks the service for this platform's active release with the stored session. None: no
// release is active.
Result<std::optional<ActiveRelease>> fetch_active_release(const StoredCredentials& session);

// Checks every field of `record` in a fixed order and stops at the first failure.
Result<ValidatedRelease> validate_active_release(ActiveRelease record,
                                                 const std::vector<std::string>& pinned_origins,
                                                 std::string_view public_key);

// True when the service still names exactly the release of `checked` (all eleven members
// equal), validated with the origins and key stored in `checked`.
Result<bool> recheck_active_release(const StoredCredentials& session, const CheckedUpdate& checked);

// The running program's version in canonical form, or "The running Velmor package has an
// invalid version.".
Result<std::string> running_package_version();
Result<std::string> running_package_version(std::string_view package_version);

}  // namespace velmor::app

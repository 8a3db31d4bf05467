#pragma once
// The update check: an update is offered only when the service's signed release record,
// validated with the build's pinned origins and updater key, and the updater endpoint's manifest
// agree field by field. What agreed is kept in the updater state for the download.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/app/updater/updater_plugin.hpp"
#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"

namespace velmor::app {

struct SecureUpdaterState;

inline constexpr std::string_view kStillReconcilingText =
    "Velmor is still reconciling the prior update. Wait a moment and check again.";
inline constexpr std::string_view kManifestDisagreesText =
    "The authenticated release record and signed updater manifest disagree. The update was "
    "blocked.";

// The page's record of an offered update, members in this order.
struct UpdateCheckResult {
  std::string id;
  std::string version;
  std::string release_notes;
  bool required = false;
  std::uint64_t size_bytes = 0;
  bool is_rollback = false;
};
std::string serialize_update_check_result(const UpdateCheckResult& result);

// "/api/v1/releases/updater/<os>/<arch>/<running version>".
std::string updater_endpoint_path(std::string_view running_version);

// Newer by SemVer precedence (equal precedence ordered by build metadata), or, with
// `allow_downgrade`, merely different. Leading `v` characters are skipped; a version that does
// not parse is never an update.
VersionComparator updater_version_comparator(bool allow_downgrade);

// None: no release is active or nothing is offered. Runs on a blocking thread.
Result<std::optional<UpdateCheckResult>> client_check_update(SecureUpdaterState& state);

}  // namespace velmor::app

#pragma once
// Installing a verified release archive over the install tree: the folder of the running
// executable (where it really lies, links resolved), which must carry the marker file
// `velmor-install-root`. The archive is unpacked into a staging folder beside the tree, which
// must then hold `velmor-app`, and gets the marker when the archive does not carry it; the tree's
// modes are the installer's (folders 0755, files 0755 or 0644), never the archive's. Everything
// is synced, the before-exit step runs, and the two folders are exchanged in one atomic step.
// Paths stay what they were, so an adapter path pasted into an assistant's configuration keeps
// working. The old tree is deleted afterwards; the process keeps running the old executable
// until it restarts. A folder that cannot be deleted is reported on the error output and tried
// again at the next start.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"

namespace velmor::app {

inline constexpr std::string_view kInstallRootMarker = "velmor-install-root";
// The program's executable at the top of a release, with the system's executable suffix.
inline constexpr std::string_view kInstalledExecutable = "velmor-app";
// The most file content an install tree may unpack to.
inline constexpr std::uint64_t kMaxInstallTreeBytes = std::uint64_t{4} << 30;

// Moments of the install a test can stop the process at.
enum class InstallStage { unpacked, before_exchange, after_exchange };

struct ReleaseInstallOptions {
  std::function<void()> before_exit;
  std::uint64_t max_total_bytes = kMaxInstallTreeBytes;
  std::function<void(InstallStage)> at_stage;
};

Status<> install_release_archive(std::span<const std::uint8_t> archive,
                                 const std::filesystem::path& install_root,
                                 const ReleaseInstallOptions& options);
// The same with the archive in a file (read from its start).
Status<> install_release_archive_file(int archive_fd, const std::filesystem::path& install_root,
                                      const ReleaseInstallOptions& options);

// Removes what earlier installs left beside the install tree: staging folders of this user, of
// an install that was interrupted or of an old tree that could not be deleted. Run at start-up,
// before any install can begin; what still cannot be removed is reported on the error output.
void remove_install_leftovers(const std::filesystem::path& install_root);

}  // namespace velmor::app

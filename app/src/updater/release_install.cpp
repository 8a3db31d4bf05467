#include "velmor/app/updater/release_install.hpp"

#include <functional>
#include <system_error>

#include "velmor/platform/release_tree.hpp"
#include "velmor/platform/temp_file.hpp"

namespace velmor::app {
namespace {

namespace fs = std::filesystem;

// Removes the staging folder unless the install got past the exchange.
class StagingCleanup {
 public:
  explicit StagingCleanup(fs::path path) : path_(std::move(path)) {}
  ~StagingCleanup() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  StagingCleanup(const StagingCleanup&) = delete;
  StagingCleanup& operator=(const StagingCleanup&) = delete;

 private:
  fs::path path_;
};

using Extract = std::function<Status<>(const fs::path& staging)>;

Status<> install_with(const Extract& extract, const fs::path& install_root,
                      const ReleaseInstallOptions& options) {
  std::error_code ec;
  const fs::path root = fs::absolute(install_root, ec).lexically_normal();
  if (ec || root.empty() || !fs::is_directory(root, ec)) {
    return err("The install folder " + install_root.string() + " does not exist.");
  }
  if (!fs::is_regular_file(root / kInstallRootMarker, ec)) {
    return err("The install folder " + root.string() + " is not a Velmorix installation (no " +
               std::string(kInstallRootMarker) + ").");
  }
  const fs::path parent = root.parent_path();
  auto staging = platform::create_staging_folder(root);
  if (!staging) return err(std::move(staging).error());
  StagingCleanup cleanup(*staging);

  VELMOR_RETURN_IF_ERROR(extract(*staging));
  if (!fs::is_regular_file(*staging / kInstalledExecutable, ec)) {
    return err("The release archive has no " + std::string(kInstalledExecutable) +
               " at its top level.");
  }
  VELMOR_RETURN_IF_ERROR(platform::sync_tree(*staging));
  if (const auto failure = platform::sync_folder(parent)) {
    return err(ClientError::io("sync " + parent.string(), failure));
  }
  if (options.at_stage) options.at_stage(InstallStage::unpacked);

  if (options.before_exit) options.before_exit();
  if (options.at_stage) options.at_stage(InstallStage::before_exchange);
  VELMOR_RETURN_IF_ERROR(platform::exchange_folders(*staging, root));
  // From here the staging path holds the old tree, which goes either way.
  if (options.at_stage) options.at_stage(InstallStage::after_exchange);
  // The new tree is in place now: a failed sync of the parent cannot undo that, so it is not
  // reported as a failed install.
  (void)platform::sync_folder(parent);
  return {};
}

}  // namespace

Status<> install_release_archive(std::span<const std::uint8_t> archive,
                                 const fs::path& install_root,
                                 const ReleaseInstallOptions& options) {
  return install_with(
      [&](const fs::path& staging) {
        return platform::extract_tree_archive(archive, staging, options.max_total_bytes);
      },
      install_root, options);
}

Status<> install_release_archive_file(int archive_fd, const fs::path& install_root,
                                      const ReleaseInstallOptions& options) {
  return install_with(
      [&](const fs::path& staging) {
        return platform::extract_tree_archive_file(archive_fd, staging, options.max_total_bytes);
      },
      install_root, options);
}

}  // namespace velmor::app

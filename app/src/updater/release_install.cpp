#include "velmor/app/updater/release_install.hpp"

#include <cstdio>
#include <fstream>
#include <functional>
#include <system_error>

#include "velmor/platform/process_image.hpp"
#include "velmor/platform/release_tree.hpp"
#include "velmor/platform/temp_file.hpp"

namespace velmor::app {
namespace {

namespace fs = std::filesystem;

// A folder an install leaves beside the tree that could not be removed: one line on the
// program's error output (the next start tries again).
void report_leftover(const ClientError& failure) {
  std::fprintf(stderr, "An update left a folder behind: %s\n", failure.message().c_str());
  std::fflush(stderr);
}

// Removes the staging folder when the install ends, whichever tree it then holds: the partly
// unpacked release on a failure, the old tree after the exchange.
class StagingCleanup {
 public:
  explicit StagingCleanup(fs::path path) : path_(std::move(path)) {}
  ~StagingCleanup() {
    if (auto removed = platform::remove_tree(path_); !removed) report_leftover(removed.error());
  }
  StagingCleanup(const StagingCleanup&) = delete;
  StagingCleanup& operator=(const StagingCleanup&) = delete;

 private:
  fs::path path_;
};

// The marker goes with the tree to every release, so that the next install finds it: an archive
// that does not carry it gets an empty one.
Status<> keep_install_marker(const fs::path& staging) {
  const fs::path marker = staging / kInstallRootMarker;
  std::error_code ec;
  const auto status = fs::symlink_status(marker, ec);
  if (fs::is_regular_file(status)) return {};
  if (fs::exists(status)) {
    return err("The release archive's " + std::string(kInstallRootMarker) + " is not a file.");
  }
  std::ofstream out(marker, std::ios::binary);
  out.close();
  if (!out) return err("Could not write " + marker.string() + ".");
  fs::permissions(marker,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read,
                  ec);
  if (ec) return err(ClientError::io("set the mode of " + marker.string(), ec));
  return {};
}

using Extract = std::function<Status<>(const fs::path& staging)>;

Status<> install_with(const Extract& extract, const fs::path& install_root,
                      const ReleaseInstallOptions& options) {
  // The tree is exchanged where it really lies: a link to it, or to a folder above it, stays
  // and leads to the new tree.
  std::error_code ec;
  const fs::path root = fs::canonical(install_root, ec);
  if (ec || !fs::is_directory(root, ec)) {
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
  // The program's executable under its system's name (`velmor-app.exe` on Windows).
  const std::string executable =
      std::string(kInstalledExecutable) + std::string(platform::executable_suffix());
  if (!fs::is_regular_file(*staging / executable, ec)) {
    return err("The release archive has no " + executable + " at its top level.");
  }
  VELMOR_RETURN_IF_ERROR(keep_install_marker(*staging));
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

void remove_install_leftovers(const fs::path& install_root) {
  std::error_code ec;
  const fs::path root = fs::canonical(install_root, ec);
  if (ec) return;
  for (const auto& leftover : platform::staging_leftovers(root)) {
    if (auto removed = platform::remove_tree(leftover); !removed) report_leftover(removed.error());
  }
}

}  // namespace velmor::app

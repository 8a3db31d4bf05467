/*
 * Finds the adapter executable near the running program. The folders come from the program's own
 * path, the candidates are tried in a fixed order, resource folder first, and the first to pass is
 * returned as canonical text.
 */
#include "velmor/app/shell/adapter_verification.hpp"

#include <vector>

#include "velmor/app/shell/shell_constants.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/platform/canonical_file.hpp"
#include "velmor/platform/path_bytes.hpp"
#include "velmor/platform/process_image.hpp"

namespace velmor::app {
namespace {

std::optional<std::string> accepted(const std::filesystem::path& candidate) {
  // A relative path would depend on the working directory, so it is refused before the file is
  // looked up.
  if (!candidate.is_absolute()) return std::nullopt;
  const auto canonical = platform::canonical_regular_file(candidate);
  if (!canonical) return std::nullopt;
  std::string text = platform::path_bytes(*canonical);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

AdapterLocations installed_adapter_locations() {
  AdapterLocations locations;
  // If the program's own path is unknown, both folders stay unset, no candidate is made and the
  // check fails.
  if (auto exe = platform::running_executable_path()) {
    locations.executable_dir = exe->parent_path();
    locations.resource_dir = exe->parent_path() / shell_constants::kResourceFolderName;
  }
  return locations;
}

AdapterCheckResult verify_adapter_executable(const AdapterLocations& locations) {
  const std::string name = std::string(shell_constants::kAdapterExecutableName) +
                           std::string(platform::executable_suffix());
  std::vector<std::filesystem::path> candidates;
  if (locations.resource_dir) {
    candidates.push_back(*locations.resource_dir / name);
    candidates.push_back(*locations.resource_dir / "binaries" / name);
  }
  if (locations.executable_dir) candidates.push_back(*locations.executable_dir / name);
  for (const auto& candidate : candidates) {
    if (auto path = accepted(candidate)) return AdapterCheckResult::verified(std::move(*path));
  }
  return AdapterCheckResult::failed();
}

}  // namespace velmor::app

#include <system_error>

#include "velmor/platform/canonical_file.hpp"

namespace velmor::platform {

std::optional<std::filesystem::path> canonical_regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  // The canonical path has every link resolved, so its own metadata must be a regular file.
  const auto status = std::filesystem::symlink_status(canonical, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return std::nullopt;
  return canonical;
}

}  // namespace velmor::platform

#pragma once
// The user's profile folder: $HOME, or the passwd entry's home when HOME is unset.

#include <filesystem>
#include <optional>
#include <system_error>

namespace velmor::platform {

// Computed anew on every call; none when it cannot be determined.
std::optional<std::filesystem::path> user_profile_dir();

// Creates `dir` and every missing parent. Folders that this call creates get owner-only access.
std::error_code create_private_dirs(const std::filesystem::path& dir);

}  // namespace velmor::platform

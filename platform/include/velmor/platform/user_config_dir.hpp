#pragma once
// The user's configuration folder: $XDG_CONFIG_HOME, or `.config` in the profile folder where
// that is unset, empty or relative (the XDG base-directory rules ignore relative values).

#include <filesystem>
#include <optional>

namespace velmor::platform {

// Computed anew on every call; none when the profile folder cannot be determined either.
std::optional<std::filesystem::path> user_config_dir();

}  // namespace velmor::platform

#pragma once
// The user's profile folder: $HOME, or the passwd entry's home when HOME is unset.

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"

namespace velmor::platform {

// Computed anew on every call; none when it cannot be determined.
std::optional<std::filesystem::path> user_profile_dir();

// Checks `dir` as a folder of this user that nobody else may change, followed through a link:
// there is nothing to check while it does not exist (whoever makes it makes it owner-only) or is
// no folder; one that another user owns is refused with "<what> <dir> is not owned by this
// user"; one of this user's that its group or others may write to is made 0700.
Status<> check_own_folder(const std::filesystem::path& dir, std::string_view what);

// Creates `dir` and every missing parent. Folders that this call creates get owner-only access.
std::error_code create_private_dirs(const std::filesystem::path& dir);

}  // namespace velmor::platform

#pragma once
// The program's folder, `.velmor` in the user's profile folder, and the files in it that the
// client core names. Paths are computed anew on every call (never cached); none of these
// functions creates anything.
//
// Each fails with "could not determine home directory" when the profile folder is unknown.

#include <filesystem>
#include <string_view>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"

namespace velmor {

inline constexpr std::string_view kStoredCredentialsFileName = "client_credentials.json";

Result<std::filesystem::path> velmor_home_dir();
// `name` in the program's folder.
Result<std::filesystem::path> program_file_path(std::string_view name);
// `client_credentials.json`, the stored session.
Result<std::filesystem::path> credentials_path();
// `<label>-storage-key-fallback.key`, the fallback copy of a record label's storage key.
Result<std::filesystem::path> fallback_key_path(std::string_view label);

// Deletes the legacy `.machine_pepper` left by earlier versions, when it is there. Fails with
// "legacy machine pepper removal failed: {error}".
Status<> remove_legacy_machine_pepper();

}  // namespace velmor

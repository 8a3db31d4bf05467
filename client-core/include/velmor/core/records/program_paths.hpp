#pragma once
// The program's folder, `.velmor` in the user's profile folder, and the files in it that the
// client core names. Paths are computed anew on every call (never cached); none of these
// functions creates anything.
//
// Each fails with "could not determine home directory" when the profile folder is unknown, and
// with "the program folder <dir> is not owned by this user" when another user owns the folder;
// a folder of the user's that others may write to is made 0700 first.

#include <filesystem>
#include <string_view>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"

namespace velmor {

inline constexpr std::string_view kStoredCredentialsFileName = "client_credentials.json";

Result<std::filesystem::path> velmor_home_dir();
// The folder's check alone, for a start to refuse it before anything else: success also when
// the profile folder is unknown or the folder does not exist yet.
Status<> check_program_folder();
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

/*
 * Builds the paths of the program's own files, which share one folder in the user's profile. Paths
 * are made through `velmor_home_dir`, which checks that folder first, so a failed check yields an
 * error in place of a path.
 */
#include "velmor/core/records/program_paths.hpp"

#include "file_attributes.hpp"
#include "velmor/core/constants.hpp"
#include "velmor/platform/profile_dir.hpp"

namespace velmor {
namespace {
constexpr std::string_view kProgramFolderWhat = "the program folder";
}  // namespace

Result<std::filesystem::path> velmor_home_dir() {
  auto profile = platform::user_profile_dir();
  if (!profile) return err(ClientError("could not determine home directory"));
  std::filesystem::path dir = *profile / constants::kProgramFolderName;
  VELMOR_RETURN_IF_ERROR(platform::check_own_folder(dir, kProgramFolderWhat));
  return dir;
}

// Runs the same check without needing a path. An unknown profile counts as success here, while
// `velmor_home_dir` reports it as an error.
Status<> check_program_folder() {
  auto profile = platform::user_profile_dir();
  if (!profile) return {};
  return platform::check_own_folder(*profile / constants::kProgramFolderName, kProgramFolderWhat);
}

Result<std::filesystem::path> program_file_path(std::string_view name) {
  auto dir = velmor_home_dir();
  if (!dir) return err(std::move(dir).error());
  return *dir / name;
}

Result<std::filesystem::path> credentials_path() {
  return program_file_path(kStoredCredentialsFileName);
}

// The label becomes part of the file name unchanged, so it must be usable as one: "default" gives
// "default-storage-key-fallback.key".
Result<std::filesystem::path> fallback_key_path(std::string_view label) {
  std::string name(label);
  name += "-storage-key-fallback.key";
  return program_file_path(name);
}

// An absent file is a success, so this can be called on every save or delete.
Status<> remove_legacy_machine_pepper() {
  auto dir = velmor_home_dir();
  if (!dir) return err(std::move(dir).error());
  const std::filesystem::path pepper = *dir / ".machine_pepper";
  if (!attributes_readable(pepper)) return {};
  std::error_code ec;
  // False without an error code means that the file disappeared after the check above, which is
  // the wanted state anyway.
  if (!std::filesystem::remove(pepper, ec) && ec) {
    return err(ClientError::io("legacy machine pepper removal failed", ec));
  }
  return {};
}

}  // namespace velmor

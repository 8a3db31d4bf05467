// The profile folder on Windows is the known folder Profile (`C:\Users\<name>`), where the
// program's `.velmor` folder lives beside the adapter's use of it. Folders made here get an
// access list of their own that lets the user alone in, whatever the folder above passes down.

// clang-format off
#include <windows.h>  // before the headers that need its types
#include <aclapi.h>
// clang-format on

#include <vector>

#include "known_folder.hpp"
#include "velmor/platform/profile_dir.hpp"
#include "win32_text.hpp"

namespace velmor::platform {

std::optional<std::filesystem::path> user_profile_dir() {
#ifdef VELMOR_TEST_HOOKS
  // A test build takes a test's own profile folder from VELMOR_TEST_PROFILE_DIR (an absolute
  // path), as HOME gives one on Linux: no environment variable moves the known folder, and the
  // tests of one run share a single Windows profile.
  std::wstring test_dir(32768, L'\0');
  const DWORD n = ::GetEnvironmentVariableW(L"VELMOR_TEST_PROFILE_DIR", test_dir.data(),
                                            static_cast<DWORD>(test_dir.size()));
  if (n > 0 && n < test_dir.size()) {
    test_dir.resize(n);
    const std::filesystem::path dir(test_dir);
    if (dir.is_absolute()) return dir;
    return std::nullopt;
  }
#endif
  return win32::known_folder(FOLDERID_Profile);
}

Status<> check_own_folder(const std::filesystem::path& dir, std::string_view what) {
  const DWORD attributes = ::GetFileAttributesW(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
    return err(ClientError::io("inspect " + std::string(what) + " " + win32::path_text(dir),
                               win32::error_code(code)));
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return {};
  // Another user's folder could hold a session, a key or a link of theirs that we would take
  // for ours. (Its access list is the owner's to set; the folders this program makes have an
  // owner-only one.)
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD got = ::GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                            &owner, nullptr, nullptr, nullptr, &descriptor);
  win32::LocalPtr<void> owned(descriptor);
  if (got != ERROR_SUCCESS) {
    return err(ClientError::io("inspect " + std::string(what) + " " + win32::path_text(dir),
                               win32::error_code(got)));
  }
  if (!win32::is_current_user(owner)) {
    return err(ClientError(std::string(what) + " " + win32::path_text(dir) +
                           " is not owned by this user"));
  }
  return {};
}

std::error_code create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return std::make_error_code(std::errc::invalid_argument);
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    const DWORD attributes = ::GetFileAttributesW(p.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return std::make_error_code(std::errc::not_a_directory);
      }
      break;
    }
    const DWORD code = ::GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
      return win32::error_code(code);
    }
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  if (missing.empty()) return {};
  auto descriptor = win32::owner_only_descriptor(true);
  if (!descriptor) return win32::last_error_code();
  SECURITY_ATTRIBUTES security{};
  security.nLength = sizeof security;
  security.lpSecurityDescriptor = descriptor.get();
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!::CreateDirectoryW(it->c_str(), &security)) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_ALREADY_EXISTS) continue;  // another writer made it meanwhile
      return win32::error_code(code);
    }
  }
  return {};
}

}  // namespace velmor::platform

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "velmor/platform/profile_dir.hpp"

namespace velmor::platform {
namespace {

std::optional<std::filesystem::path> home_from_passwd() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

std::optional<std::filesystem::path> user_profile_dir() {
  if (const char* home = std::getenv("HOME")) {
    // An empty or relative HOME would put the program's secrets under whatever the current
    // folder happens to be, so it counts as "cannot be determined".
    if (home[0] != '/') return std::nullopt;
    return std::filesystem::path(home);
  }
  return home_from_passwd();
}

Status<> check_own_folder(const std::filesystem::path& dir, std::string_view what) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return err(ClientError::io("inspect " + std::string(what) + " " + dir.string(), errno));
  }
  if (!S_ISDIR(st.st_mode)) return {};
  // Another user's folder could hold a session, a key or a link of theirs that we would take
  // for ours.
  if (st.st_uid != ::geteuid()) {
    return err(ClientError(std::string(what) + " " + dir.string() + " is not owned by this user"));
  }
  // Others who may write to it could replace any file in it; the folder is the user's, so it
  // is put right rather than refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return err(ClientError::io("protect " + std::string(what) + " " + dir.string(), errno));
  }
  return {};
}

std::error_code create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return std::make_error_code(std::errc::invalid_argument);
  // Walk down from the first missing ancestor so that every folder made here is owner-only.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
      break;
    }
    if (errno != ENOENT) return {errno, std::generic_category()};
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;  // another writer made it meanwhile
      return {errno, std::generic_category()};
    }
    // The umask may have taken bits away; owner-only is the intent, exactly.
    if (::chmod(it->c_str(), 0700) != 0) return {errno, std::generic_category()};
  }
  return {};
}

}  // namespace velmor::platform

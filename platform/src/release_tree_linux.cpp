/*
 * Makes, syncs, swaps and removes release trees on Linux. The staging folder is a sibling of the
 * install root, so that one rename can exchange the two. Its name, the root's name plus an infix
 * and six characters, is the only record of it: staging_leftovers finds abandoned folders by that
 * pattern. The sync belongs before the exchange, or a crash could leave the new tree in place with
 * its contents unwritten. Failures come back as a Status or Result.
 */
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "release_archive.hpp"
#include "velmor/platform/release_tree.hpp"
#include "velmor/platform/scoped_fd.hpp"

namespace velmor::platform {
namespace {

namespace fs = std::filesystem;

// Sets every folder of the tree at `folder`, the folder itself included, to the tree's folder
// mode (folders the archive only implied were made under the process's umask).
Status<> set_folder_modes(const fs::path& folder) {
  constexpr mode_t kFolderMode = release_archive::kFolderMode;
  if (::chmod(folder.c_str(), kFolderMode) != 0) {
    return err(ClientError::io("set the mode of " + folder.string(), errno));
  }
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // is_directory looks through links, and chmod would change the folder a link leads to, so
    // links are passed over.
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    if (::chmod(it->path().c_str(), kFolderMode) != 0) {
      return err(ClientError::io("set the mode of " + it->path().string(), errno));
    }
  }
  if (ec) return err(ClientError::io("list " + folder.string(), ec));
  return {};
}

// Adds owner read, write and search permission to every folder of the tree at `folder`, so that
// its entries can be removed. Links are not followed; what cannot be changed is left for the
// removal to report.
void make_folders_owner_writable(const fs::path& folder) {
  struct stat st {};
  // lstat keeps a link given as `folder` from having its target's mode changed.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  (void)::chmod(folder.c_str(), (st.st_mode & 07777) | S_IRWXU);
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  // The iterator enters a folder on the increment, after the body has widened its mode, so a
  // folder of mode 0000 is already 0700 when it is opened.
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      (void)::chmod(it->path().c_str(), (st.st_mode & 07777) | S_IRWXU);
    }
  }
}

// Accepts what mkdtemp puts in place of XXXXXX: `a1B2c3` passes, `a1B2c-` does not.
bool is_staging_suffix(std::string_view text) {
  if (text.size() != 6) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

// Syncing a folder makes the names in it durable, which syncing the files alone does not. A link
// is refused, not followed.
Status<> fsync_path(const fs::path& path, bool folder) {
  ScopedFd fd(::open(path.c_str(), (folder ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return err(ClientError::io("open " + path.string() + " for sync", errno));
  if (::fsync(fd.get()) != 0) return err(ClientError::io("sync " + path.string(), errno));
  return {};
}

}  // namespace

Result<fs::path> create_staging_folder(const fs::path& root) {
  // With its trailing slash kept, `/opt/app/` would get a staging folder inside the tree instead
  // of beside it.
  std::string pattern = root.lexically_normal().string();
  while (pattern.size() > 1 && pattern.back() == '/') pattern.pop_back();
  pattern += kStagingInfix;
  pattern += "XXXXXX";
  // mkdtemp writes the name it chose into `pattern` and makes the folder with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return err(ClientError::io("create the staging folder beside " + root.string(), errno));
  }
  return fs::path(pattern);
}

std::vector<fs::path> staging_leftovers(const fs::path& root) {
  std::vector<fs::path> out;
  const fs::path normal = root.lexically_normal();
  // `/opt/app/` has no file name of its own, so the name `app` and the parent `/opt` are taken one
  // level up. For `/` the name is empty and nothing is listed.
  const fs::path name = normal.has_filename() ? normal.filename() : normal.parent_path().filename();
  const fs::path parent =
      normal.has_filename() ? normal.parent_path() : normal.parent_path().parent_path();
  if (name.empty()) return out;
  const std::string prefix = name.string() + std::string(kStagingInfix);
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (entry.size() <= prefix.size() || entry.compare(0, prefix.size(), prefix) != 0 ||
        !is_staging_suffix(std::string_view(entry).substr(prefix.size()))) {
      continue;
    }
    struct stat st {};
    // The caller may delete what is returned, so a link or another user's folder that fits the
    // pattern is left out.
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
      out.push_back(it->path());
    }
  }
  return out;
}

// A folder that does not exist counts as removed.
Status<> remove_tree(const fs::path& folder) {
  make_folders_owner_writable(folder);
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) return err(ClientError::io("remove " + folder.string(), ec));
  return {};
}

// The file has no name in the folder, so it vanishes when its last descriptor closes, even after a
// crash.
Result<ScopedFd> create_unnamed_file(const fs::path& folder) {
  ScopedFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd.valid())
    return err(ClientError::io("create a download file in " + folder.string(), errno));
  return fd;
}

Status<> append_to_file(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // A write may take only part of the bytes; the loop goes on with the rest.
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return err(ClientError::io("write the download file", errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(wrote));
  }
  return {};
}

Status<> sync_tree(const fs::path& folder) {
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, ec), end;
  if (ec) return err(ClientError::io("list " + folder.string(), ec));
  for (; it != end; it.increment(ec)) {
    if (ec) return err(ClientError::io("list " + folder.string(), ec));
    const bool is_folder = it->is_directory(ec) && !it->is_symlink(ec);
    VELMOR_RETURN_IF_ERROR(fsync_path(it->path(), is_folder));
  }
  // A failed increment moves the iterator to the end, so its error is seen here, after the loop.
  if (ec) return err(ClientError::io("list " + folder.string(), ec));
  return fsync_path(folder, true);
}

Status<> exchange_folders(const fs::path& a, const fs::path& b) {
  // Both paths must exist on one file system. The swap is atomic: neither path is ever empty, and
  // the old tree ends up under the other name.
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    return err(ClientError::io("exchange " + a.string() + " with " + b.string(), errno));
  }
  return {};
}

namespace release_archive {

bool name_allowed(std::string_view) {
  return true;  // any bytes but `/` and NUL make one name
}

// Appending leaves the offset at the end of the file, and libarchive reads from the current
// offset.
Status<> rewind(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    return err(ClientError::io("rewind the release archive", errno));
  }
  return {};
}

void place(archive_entry* entry, const fs::path& destination, std::string_view member) {
  // An absolute `member` would replace the destination in this join; member_path has already
  // refused those.
  archive_entry_set_pathname(entry, (destination / member).c_str());
  archive_entry_set_uid(entry, ::getuid());
  archive_entry_set_gid(entry, ::getgid());
}

// Must follow the writer's close, when libarchive applies the folder modes it put off.
Status<> finish(const fs::path& destination) {
  return set_folder_modes(destination);
}

}  // namespace release_archive

}  // namespace velmor::platform

#include <archive.h>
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

#include "velmor/platform/release_tree.hpp"
#include "velmor/platform/scoped_fd.hpp"

namespace velmor::platform {
namespace {

namespace fs = std::filesystem;

struct ReadArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteArchiveFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

ClientError archive_error(std::string_view what, archive* a) {
  const char* text = archive_error_string(a);
  return ClientError(std::string(what) + ": " + (text != nullptr ? text : "unknown error"));
}

// Modes of the unpacked tree, whatever the archive says: only whether a file is executable is
// taken from it.
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kExecutableFileMode = 0755;
constexpr mode_t kFileMode = 0644;

// A member's path below the destination: a relative path of plain names, with any leading `./`
// and one trailing `/` taken off. Empty for the archive's own top folder (`.` or `./`), none for
// a path that is absolute or holds `..`, `.` or an empty name inside.
std::optional<std::string> member_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  while (path.substr(0, 2) == "./") {
    path.remove_prefix(2);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  }
  if (path == ".") path = {};
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return std::string();
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    start = end + 1;
  }
  return std::string(path);
}

// Sets every folder of the tree at `folder`, the folder itself included, to `kFolderMode`
// (folders the archive only implied were made under the process's umask).
Status<> set_folder_modes(const fs::path& folder) {
  if (::chmod(folder.c_str(), kFolderMode) != 0) {
    return err(ClientError::io("set the mode of " + folder.string(), errno));
  }
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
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
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  (void)::chmod(folder.c_str(), (st.st_mode & 07777) | S_IRWXU);
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      (void)::chmod(it->path().c_str(), (st.st_mode & 07777) | S_IRWXU);
    }
  }
}

bool is_staging_suffix(std::string_view text) {
  if (text.size() != 6) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

Status<> fsync_path(const fs::path& path, bool folder) {
  ScopedFd fd(::open(path.c_str(), (folder ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return err(ClientError::io("open " + path.string() + " for sync", errno));
  if (::fsync(fd.get()) != 0) return err(ClientError::io("sync " + path.string(), errno));
  return {};
}

}  // namespace

Result<fs::path> create_staging_folder(const fs::path& root) {
  std::string pattern = root.lexically_normal().string();
  while (pattern.size() > 1 && pattern.back() == '/') pattern.pop_back();
  pattern += kStagingInfix;
  pattern += "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return err(ClientError::io("create the staging folder beside " + root.string(), errno));
  }
  return fs::path(pattern);
}

std::vector<fs::path> staging_leftovers(const fs::path& root) {
  std::vector<fs::path> out;
  const fs::path normal = root.lexically_normal();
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
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
      out.push_back(it->path());
    }
  }
  return out;
}

Status<> remove_tree(const fs::path& folder) {
  make_folders_owner_writable(folder);
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) return err(ClientError::io("remove " + folder.string(), ec));
  return {};
}

namespace {

using Reader = std::unique_ptr<archive, ReadArchiveFree>;

Reader new_reader() {
  Reader reader(archive_read_new());
  if (reader) {
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
  }
  return reader;
}

Status<> extract_from(archive* reader, const fs::path& destination, std::uint64_t max_total_bytes);

}  // namespace

Status<> extract_tree_archive(std::span<const std::uint8_t> bytes, const fs::path& destination,
                              std::uint64_t max_total_bytes) {
  Reader reader = new_reader();
  if (!reader) return err(std::string("the archive reader could not be set up"));
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return err(archive_error("the release archive cannot be read", reader.get()));
  }
  return extract_from(reader.get(), destination, max_total_bytes);
}

Status<> extract_tree_archive_file(int fd, const fs::path& destination,
                                   std::uint64_t max_total_bytes) {
  if (::lseek(fd, 0, SEEK_SET) != 0)
    return err(ClientError::io("rewind the release archive", errno));
  Reader reader = new_reader();
  if (!reader) return err(std::string("the archive reader could not be set up"));
  if (archive_read_open_fd(reader.get(), fd, 1 << 16) != ARCHIVE_OK) {
    return err(archive_error("the release archive cannot be read", reader.get()));
  }
  return extract_from(reader.get(), destination, max_total_bytes);
}

Result<ScopedFd> create_unnamed_file(const fs::path& folder) {
  ScopedFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd.valid())
    return err(ClientError::io("create a download file in " + folder.string(), errno));
  return fd;
}

Status<> append_to_file(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return err(ClientError::io("write the download file", errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(wrote));
  }
  return {};
}

namespace {

Status<> extract_from(archive* reader, const fs::path& destination, std::uint64_t max_total_bytes) {
  std::unique_ptr<archive, WriteArchiveFree> writer(archive_write_disk_new());
  if (!writer) return err(std::string("the archive writer could not be set up"));
  // No owners, no set-id bits, no links followed, no `..`. Each entry is written at the
  // destination joined with its (checked, relative) path, which is absolute: the writer's own
  // absolute-path refusal would refuse them all, so the member paths are checked above instead.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  std::uint64_t total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int next = archive_read_next_header(reader, &entry);
    if (next == ARCHIVE_EOF) break;
    if (next != ARCHIVE_OK) {
      return err(archive_error("the release archive is damaged", reader));
    }
    const char* raw_path = archive_entry_pathname(entry);
    const std::string raw = raw_path != nullptr ? raw_path : "";
    const auto member = member_path(raw);
    if (!member) return err("the release archive holds an unsafe path: " + raw);
    const std::string& path = *member;
    const auto type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr ||
        (type != AE_IFREG && type != AE_IFDIR)) {
      return err("the release archive holds an entry that is neither a file nor a folder: " + path);
    }
    // The archive's own top folder (`./`) would set the destination's mode: it is passed over.
    if (path.empty()) {
      if (type == AE_IFDIR) continue;
      return err("the release archive holds an unsafe path: " + raw);
    }
    const mode_t mode = archive_entry_mode(entry);
    if ((mode & (S_ISUID | S_ISGID)) != 0) {
      return err("the release archive holds a set-id file: " + path);
    }
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
      const auto declared = static_cast<std::uint64_t>(archive_entry_size(entry));
      if (declared > max_total_bytes - total) {
        return err(std::string("the release archive unpacks to more than its size cap"));
      }
    }
    archive_entry_set_perm(entry, type == AE_IFDIR     ? kFolderMode
                                  : (mode & 0111) != 0 ? kExecutableFileMode
                                                       : kFileMode);
    archive_entry_set_pathname(entry, (destination / path).c_str());
    archive_entry_set_uid(entry, ::getuid());
    archive_entry_set_gid(entry, ::getgid());
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
      return err(archive_error("the release archive could not be unpacked", writer.get()));
    }
    if (type == AE_IFREG) {
      for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int read = archive_read_data_block(reader, &block, &size, &offset);
        if (read == ARCHIVE_EOF) break;
        if (read != ARCHIVE_OK) {
          return err(archive_error("the release archive is damaged", reader));
        }
        if (size > max_total_bytes - total) {
          return err(std::string("the release archive unpacks to more than its size cap"));
        }
        total += size;
        if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
          return err(archive_error("the release archive could not be unpacked", writer.get()));
        }
      }
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
      return err(archive_error("the release archive could not be unpacked", writer.get()));
    }
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    return err(archive_error("the release archive could not be unpacked", writer.get()));
  }
  return set_folder_modes(destination);
}

}  // namespace

Status<> sync_tree(const fs::path& folder) {
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, ec), end;
  if (ec) return err(ClientError::io("list " + folder.string(), ec));
  for (; it != end; it.increment(ec)) {
    if (ec) return err(ClientError::io("list " + folder.string(), ec));
    const bool is_folder = it->is_directory(ec) && !it->is_symlink(ec);
    VELMOR_RETURN_IF_ERROR(fsync_path(it->path(), is_folder));
  }
  if (ec) return err(ClientError::io("list " + folder.string(), ec));
  return fsync_path(folder, true);
}

Status<> exchange_folders(const fs::path& a, const fs::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    return err(ClientError::io("exchange " + a.string() + " with " + b.string(), errno));
  }
  return {};
}

}  // namespace velmor::platform

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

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

// A relative path of plain names: no empty, `.` only as a lone prefix, never `..`.
bool is_safe_member_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") return false;
    start = end + 1;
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
  pattern += ".staging-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return err(ClientError::io("create the staging folder beside " + root.string(), errno));
  }
  return fs::path(pattern);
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
    const std::string path = raw_path != nullptr ? raw_path : "";
    if (!is_safe_member_path(path)) {
      return err("the release archive holds an unsafe path: " + path);
    }
    const auto type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr ||
        (type != AE_IFREG && type != AE_IFDIR)) {
      return err("the release archive holds an entry that is neither a file nor a folder: " + path);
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
    archive_entry_set_perm(entry, mode & 0777);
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
  return {};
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

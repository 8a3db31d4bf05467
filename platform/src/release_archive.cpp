// Unpacking a release archive (gzip-compressed tar) into its staging folder: libarchive reads
// it, every member is checked here before anything of it is written, and libarchive's disk
// writer writes it with the tree's own modes.

#include "release_archive.hpp"

#include <archive.h>

#include <memory>
#include <optional>
#include <string>

#include "velmor/platform/release_tree.hpp"

namespace velmor::platform {
namespace {

namespace fs = std::filesystem;

struct ReadArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteArchiveFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReadArchiveFree>;

// Set-user-id and set-group-id.
constexpr unsigned kSetIdBits = 06000;

ClientError archive_error(std::string_view what, archive* a) {
  const char* text = archive_error_string(a);
  return ClientError(std::string(what) + ": " + (text != nullptr ? text : "unknown error"));
}

// A member's path below the destination: a relative path of plain names, with any leading `./`
// and one trailing `/` taken off. Empty for the archive's own top folder (`.` or `./`), none for
// a path that is absolute or holds `..`, `.`, an empty name, or a name this system would read
// otherwise than as one plain name.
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
    if (part.empty() || part == "." || part == ".." || !release_archive::name_allowed(part)) {
      return std::nullopt;
    }
    start = end + 1;
  }
  return std::string(path);
}

Reader new_reader() {
  Reader reader(archive_read_new());
  if (reader) {
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
  }
  return reader;
}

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
    const unsigned mode = archive_entry_mode(entry);
    if ((mode & kSetIdBits) != 0) {
      return err("the release archive holds a set-id file: " + path);
    }
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
      const auto declared = static_cast<std::uint64_t>(archive_entry_size(entry));
      if (declared > max_total_bytes - total) {
        return err(std::string("the release archive unpacks to more than its size cap"));
      }
    }
    archive_entry_set_perm(entry, type == AE_IFDIR     ? release_archive::kFolderMode
                                  : (mode & 0111) != 0 ? release_archive::kExecutableFileMode
                                                       : release_archive::kFileMode);
    release_archive::place(entry, destination, path);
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
  return release_archive::finish(destination);
}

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
  VELMOR_RETURN_IF_ERROR(release_archive::rewind(fd));
  Reader reader = new_reader();
  if (!reader) return err(std::string("the archive reader could not be set up"));
  if (archive_read_open_fd(reader.get(), fd, 1 << 16) != ARCHIVE_OK) {
    return err(archive_error("the release archive cannot be read", reader.get()));
  }
  return extract_from(reader.get(), destination, max_total_bytes);
}

}  // namespace velmor::platform

/*
 * Builds gzip-compressed tar archives in memory with libarchive, either from a list of described
 * entries or from a folder on disk. The folder form walks the tree, turns what it finds into the
 * same entry list and hands it to make_tar_gz(), so both share one writer. A libarchive call that
 * check() finds failing ends the build with std::runtime_error.
 */
#include "velmor/testing/release_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace velmor::testing {
namespace {

struct WriterFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Anything but ARCHIVE_OK throws, so a mere libarchive warning counts as a failure too.
void check(int rc, archive* a) {
  if (rc != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
}

}  // namespace

std::vector<std::uint8_t> make_tar_gz(const std::vector<ArchiveEntry>& entries) {
  std::unique_ptr<archive, WriterFree> writer(archive_write_new());
  check(archive_write_add_filter_gzip(writer.get()), writer.get());
  check(archive_write_set_format_pax_restricted(writer.get()), writer.get());
  // Room for every byte even where gzip cannot shrink it; the size used is reported.
  std::size_t room = 1u << 20;
  // The memory writer cannot grow its buffer. An entry of 6400 bytes adds 6400 + 100 + 4096 =
  // 10596 bytes, the last part for headers and padding.
  for (const auto& e : entries) room += e.content.size() + e.content.size() / 64 + 4096;
  std::vector<std::uint8_t> buffer(room);
  std::size_t used = 0;
  check(archive_write_open_memory(writer.get(), buffer.data(), buffer.size(), &used), writer.get());
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), e.path.c_str());
    archive_entry_set_perm(entry.get(), e.mode);
    switch (e.kind) {
      case ArchiveEntry::Kind::file:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // Tar stores the size in the header, ahead of the data, so it must be set before the
        // header is written.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
        break;
      case ArchiveEntry::Kind::folder:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      // For both link kinds `content` holds the target, not data, so no size is set and no data
      // follows.
      case ArchiveEntry::Kind::symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.content.c_str());
        break;
      case ArchiveEntry::Kind::hardlink:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), e.content.c_str());
        break;
      case ArchiveEntry::Kind::char_device:
        archive_entry_set_filetype(entry.get(), AE_IFCHR);
        archive_entry_set_rdev(entry.get(), makedev(1, 3));
        break;
      case ArchiveEntry::Kind::fifo:
        archive_entry_set_filetype(entry.get(), AE_IFIFO);
        break;
    }
    check(archive_write_header(writer.get(), entry.get()), writer.get());
    if (e.kind == ArchiveEntry::Kind::file && !e.content.empty()) {
      // Returns the number of bytes taken, not a status, so it is compared with the size and does
      // not go through check().
      if (archive_write_data(writer.get(), e.content.data(), e.content.size()) !=
          static_cast<la_ssize_t>(e.content.size())) {
        throw std::runtime_error(archive_error_string(writer.get()));
      }
    }
  }
  // Closing writes the end of the tar and gzip streams; `used` is final only after it, so the
  // buffer is trimmed afterwards.
  check(archive_write_close(writer.get()), writer.get());
  buffer.resize(used);
  return buffer;
}

std::vector<std::uint8_t> make_tar_gz_of(const std::filesystem::path& root) {
  std::vector<ArchiveEntry> entries;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    ArchiveEntry e;
    // Paths are relative to the root, which gets no entry itself: `root/bin/tool` becomes
    // `bin/tool`.
    e.path = std::filesystem::relative(item.path(), root).string();
    // status() follows symlinks, so a link carries its target's permissions. The mask drops the
    // set-id and sticky bits.
    const auto perms = static_cast<unsigned>(item.status().permissions()) & 0777;
    e.mode = perms;
    if (item.is_directory()) {
      e.kind = ArchiveEntry::Kind::folder;
    } else {
      std::ifstream in(item.path(), std::ios::binary);
      e.content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    entries.push_back(std::move(e));
  }
  return make_tar_gz(entries);
}

}  // namespace velmor::testing

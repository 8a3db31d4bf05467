#pragma once
// Gzip-compressed tar archives made in memory for the install step's tests, including the
// entries a release must never carry (links, devices, `..`, absolute paths, set-id bits).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velmor::testing {

struct ArchiveEntry {
  enum class Kind { file, folder, symlink, hardlink, char_device, fifo };
  std::string path;
  Kind kind = Kind::file;
  std::string content;  // a file's bytes, or a link's target
  unsigned mode = 0644;
};

std::vector<std::uint8_t> make_tar_gz(const std::vector<ArchiveEntry>& entries);

// The archive of the folder `root`: its files and folders (executable bits kept), paths relative
// to it.
std::vector<std::uint8_t> make_tar_gz_of(const std::filesystem::path& root);

}  // namespace velmor::testing

#pragma once
// The file-system steps of installing a release over an install tree: a staging folder beside
// the tree, the release archive unpacked into it, everything synced to disk, and the two folders
// exchanged in one atomic step, so that a crash at any moment leaves one of the two trees whole
// at the install path.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/platform/scoped_fd.hpp"

namespace velmor::platform {

// What follows the install tree's name in the name of a staging folder beside it.
inline constexpr std::string_view kStagingInfix = ".staging-";

// A new empty folder `<root>.staging-` + 6 random letters and digits, beside `root`, mode 0700.
Result<std::filesystem::path> create_staging_folder(const std::filesystem::path& root);

// The folders beside `root` named like its staging folders and owned by this user: what an
// install that was interrupted, or whose old tree could not be removed, left behind. Links are
// never followed; none when the parent cannot be listed.
std::vector<std::filesystem::path> staging_leftovers(const std::filesystem::path& root);

// Removes the tree at `folder`, first giving the owner write, read and search permission on each
// of its folders (links are not followed). A folder that is gone already is no failure.
Status<> remove_tree(const std::filesystem::path& folder);

// Unpacks a gzip-compressed tar held in memory into the empty folder `destination`. Only regular
// files and folders are taken; an absolute path, a `..`, `.` or empty name inside a path, a
// link, a device, a FIFO, a set-user-id or set-group-id bit, or more than `max_total_bytes` of
// file content refuses the whole archive (what was written so far stays for the caller to
// remove). Modes are the tree's own, never the archive's: folders (`destination` and the
// archive's own top folder `./` included) 0755, files 0755 where the archive marks them
// executable (any execute bit) and 0644 otherwise.
Status<> extract_tree_archive(std::span<const std::uint8_t> archive,
                              const std::filesystem::path& destination,
                              std::uint64_t max_total_bytes);

// The same from a file (read from its start), for archives too large to hold in memory.
Status<> extract_tree_archive_file(int fd, const std::filesystem::path& destination,
                                   std::uint64_t max_total_bytes);

// A file without a name in `folder` (owner-only; it goes when its last descriptor closes), for
// a download that must not be held in memory.
Result<ScopedFd> create_unnamed_file(const std::filesystem::path& folder);
// Writes all of `bytes` at the file's current offset.
Status<> append_to_file(int fd, std::span<const std::uint8_t> bytes);

// fsync of every file and folder below `folder`, and of `folder` itself.
Status<> sync_tree(const std::filesystem::path& folder);
// (The folder alone, its entries' names: `sync_folder` of temp_file.hpp.)

// Swaps two folders of the same parent in one step (renameat2 with RENAME_EXCHANGE).
Status<> exchange_folders(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace velmor::platform

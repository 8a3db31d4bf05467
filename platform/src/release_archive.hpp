#pragma once
// The release archive's unpacking, shared by the systems (release_archive.cpp, with libarchive's
// reader and disk writer), and the few steps each system's release_tree file gives it.

#include <archive_entry.h>

#include <filesystem>
#include <string_view>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"

namespace velmor::platform::release_archive {

// Modes of the unpacked tree, whatever the archive says: only whether a file is executable is
// taken from it.
inline constexpr unsigned kFolderMode = 0755;
inline constexpr unsigned kExecutableFileMode = 0755;
inline constexpr unsigned kFileMode = 0644;

// Per system: ---------------------------------------------------------------------------------

// Whether one name of a member's path (no separator `/` in it, not empty, `.` or `..`) may be
// written on this system as it stands.
bool name_allowed(std::string_view name);
// Puts the file at its start again.
Status<> rewind(int fd);
// Points the entry at the destination joined with `member` (its checked path: UTF-8 text of
// allowed names joined by `/`), owned by the user who unpacks.
void place(archive_entry* entry, const std::filesystem::path& destination, std::string_view member);
// Runs once every entry is written, on the destination.
Status<> finish(const std::filesystem::path& destination);

}  // namespace velmor::platform::release_archive

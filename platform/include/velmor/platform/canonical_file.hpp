#pragma once
// A file's canonical path: absolute, with every link followed, in the form the system gives it
// (on Windows the extended-length `\\?\` form that GetFinalPathNameByHandleW answers).

#include <filesystem>
#include <optional>

namespace velmor::platform {

// The canonical path of `path` when it leads to a regular file (not a folder, not a link or
// other reparse point once resolved); none otherwise, or when it cannot be resolved.
std::optional<std::filesystem::path> canonical_regular_file(const std::filesystem::path& path);

}  // namespace velmor::platform

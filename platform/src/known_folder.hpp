#pragma once
// A Windows known folder's path (SHGetKnownFolderPath), for the `_win.cpp` files.

// clang-format off
#include <windows.h>  // before the headers that need its types
#include <shlobj.h>
// clang-format on

#include <filesystem>
#include <optional>

namespace velmor::platform::win32 {

// None when the system gives no path for it (no profile loaded, a folder redirected away).
std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id);

}  // namespace velmor::platform::win32

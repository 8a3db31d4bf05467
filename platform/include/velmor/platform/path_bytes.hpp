#pragma once
// A path's name as the UTF-8 bytes that messages and page records carry. POSIX names are bytes
// and need not be UTF-8; Windows names are UTF-16 and need not be valid UTF-16 either. Both come
// out as bytes in which what is valid reads as its UTF-8 and what is not stays invalid UTF-8, so
// the caller's own handling of invalid bytes (escaped in a message, replaced in a record) covers
// both systems.

#include <filesystem>
#include <string>

namespace velmor::platform {

// On POSIX systems the name's own bytes. On Windows its UTF-16 as UTF-8, an unpaired surrogate
// written as the three bytes its code point would take (WTF-8), which no UTF-8 reader accepts.
std::string path_bytes(const std::filesystem::path& path);

}  // namespace velmor::platform

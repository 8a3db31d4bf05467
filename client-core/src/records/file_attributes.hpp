#pragma once
// Small file helpers shared by the record stores of the client core.

#include <filesystem>
#include <system_error>

#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"

namespace velmor {

// Whether the file's attributes can be read; a missing file (or one behind a folder that cannot
// be searched) counts as absent.
bool attributes_readable(const std::filesystem::path& path);

// The whole file, read straight into wiped memory since a key file is read with it too. Does
// not check the encoding.
Result<SecretString, std::error_code> read_whole_file(const std::filesystem::path& path);

// The I/O layer's text for a file that is not UTF-8.
inline constexpr const char* kNotUtf8Text = "stream did not contain valid UTF-8";

}  // namespace velmor

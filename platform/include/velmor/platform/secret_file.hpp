#pragma once
// Reading a small file that holds a secret (a key, a token record) with read(2) straight into
// wiped memory: no stream buffer of the C++ library ever holds a copy.

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>

#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"

namespace velmor::platform {

struct SecretFileRead {
  // A symbolic link at the path itself is refused (ELOOP) rather than followed.
  bool refuse_symlink = false;
  // Reading stops after this many bytes; the rest of a larger file is not read.
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
};

// The step that failed and its errno value.
struct SecretFileError {
  enum class Step { open, read } step;
  std::error_code code;
};

// The file's bytes, none when it does not exist. Only a regular file that this user owns is
// read: another user's file fails to open with EPERM, anything but a regular file or a folder
// (a FIFO, a device) with EINVAL, and a folder at the read with EISDIR.
Result<std::optional<SecretString>, SecretFileError> read_secret_file(
    const std::filesystem::path& path, SecretFileRead how = {});

}  // namespace velmor::platform

#pragma once
// Appending to a file of the program's folder: opened for appending (created owner-only when
// missing), the bytes written in full, closed. Each write lands at the end of the file, also
// while another handle appends to it. A link at the path is not followed (ELOOP), and a file
// that is not this user's own regular file is refused at the open step (EPERM, or EINVAL when it
// is no regular file).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>

namespace velmor::platform {

struct AppendFailure {
  enum class Step { open, write } step = Step::open;
  std::error_code error;
};

// Nothing on success; otherwise the step that failed and the system's error. A write cut short
// is continued until every byte is written.
std::optional<AppendFailure> append_to_file(const std::filesystem::path& path,
                                            std::span<const std::uint8_t> bytes);

}  // namespace velmor::platform

#pragma once
// Writes whole lines to standard output, each with one write where the system allows it, so
// that nothing else ever lands between the bytes of a message.

#include <string_view>

namespace velmor::client {

// `line` followed by a line break; false once the reader has gone.
bool write_output_line(int fd, std::string_view line);

}  // namespace velmor::client

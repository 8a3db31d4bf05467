#pragma once
// Writes whole lines to standard output, each with one write where the system allows it, so
// that nothing else ever lands between the bytes of a message. `fd` is a C runtime descriptor
// (on Windows its handle is written).

#include <string_view>

namespace velmor::client {

// `line` followed by a line break; false once the reader has gone.
bool write_output_line(int fd, std::string_view line);

// Makes a write to an output whose reader has gone fail instead of ending the process: on Linux
// SIGPIPE is ignored; on Windows such a write fails anyway.
void keep_gone_readers_from_ending_the_process();

// Makes standard error take each line break as the one byte it is, as on Linux (on Windows the
// C runtime's text mode would write two); nothing to do on Linux.
void keep_standard_error_unchanged();

}  // namespace velmor::client

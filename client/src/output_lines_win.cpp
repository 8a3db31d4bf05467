// Standard output is written with WriteFile on its handle, so that no C runtime text mode turns a
// line break into two bytes. A line and its break go out as one buffer.

#include <windows.h>
// After <windows.h>:
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "velmor/client/output_lines.hpp"

namespace velmor::client {

bool write_output_line(int fd, std::string_view line) {
  const HANDLE output = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (output == INVALID_HANDLE_VALUE) return false;
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  std::size_t done = 0;
  while (done < whole.size()) {
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(whole.size() - done, 1u << 30));
    DWORD wrote = 0;
    // A reader that has gone fails the write (ERROR_NO_DATA, ERROR_BROKEN_PIPE); no signal.
    if (!::WriteFile(output, whole.data() + done, ask, &wrote, nullptr)) return false;
    done += wrote;
  }
  return true;
}

void keep_gone_readers_from_ending_the_process() {}

void keep_standard_error_unchanged() {
  std::fflush(stderr);
  (void)::_setmode(::_fileno(stderr), _O_BINARY);
}

}  // namespace velmor::client

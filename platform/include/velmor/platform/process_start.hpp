#pragma once
// Windows only (included by `_win.cpp` files and the Windows tests): starting a program with the
// standard handles it is given and no other handle. Every inheritable handle of this process
// would otherwise pass to the child, also one that another thread holds at that moment (a pipe
// end, a file, a lock), and stay open in it as long as it runs, keeping a pipe from ever reaching
// its end or a file from being replaced.

#include <cstdint>
#include <string>
#include <system_error>

#include "velmor/base/result.hpp"
#include "velmor/platform/native_handle.hpp"

namespace velmor::platform {

// HANDLEs as `void*`; null (or INVALID_HANDLE_VALUE) gives the child none there.
struct StandardHandles {
  void* input = nullptr;
  void* output = nullptr;
  void* error = nullptr;
};

struct StartedProcess {
  NativeHandle process;
  unsigned long id = 0;
};

// Starts the program at the full path `program` with `command_line` (its words, the program's
// name first, each written by command_line_word) and `handles` as its standard handles, with
// CreateProcessW's `creation_flags`. `environment` is a CREATE_UNICODE_ENVIRONMENT block for the
// child, or null for this process's environment. The system's error on failure.
Result<StartedProcess, std::error_code> start_process(const std::wstring& program,
                                                      std::wstring command_line,
                                                      const StandardHandles& handles,
                                                      std::uint32_t creation_flags,
                                                      const std::wstring* environment = nullptr);

}  // namespace velmor::platform

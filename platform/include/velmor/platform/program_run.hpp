#pragma once
// Starting a program of the system and waiting for it: the program is looked up on PATH and
// started directly (no shell reads its arguments), with the standard handles inherited and no
// other descriptor or handle, and its exit code is read back.

#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "velmor/base/result.hpp"

namespace velmor::platform {

struct ProgramExit {
  // The exit code; a program ended by a signal counts as 128 + the signal's number.
  int code = 0;
  // The time limit passed first. The program is left running (it may be the application the
  // user is now working in) and is reaped in the background when it ends.
  bool still_running = false;
};

// Starts `program` (a name found on PATH, or a path) with `arguments` and waits at most
// `limit` for it to end (on Windows a limit of 2^32 - 1 ms or more waits without one; the
// program is started without a console window and looked up in the system folder before PATH).
// Fails with the system's error when it cannot be started or waited for.
Result<ProgramExit, std::error_code> run_program_and_wait(const std::string& program,
                                                          const std::vector<std::string>& arguments,
                                                          std::chrono::milliseconds limit);

}  // namespace velmor::platform

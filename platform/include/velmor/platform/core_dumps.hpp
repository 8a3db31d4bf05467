#pragma once
// Keeps the process's memory out of core files: a crash of a process that holds session tokens,
// vault passphrases and keys must not leave them on disk, and no other process of the user may
// read its memory through the debugger interfaces. Password managers do the same.

#include <system_error>

#include "velmor/base/result.hpp"

namespace velmor::platform {

// Makes the calling process non-dumpable and sets its core-file limit to 0. Call it first thing
// in `main`, before any secret is read (the program and the adapter both do). Fails with the
// system's error; the process is then as it was, or only partly hardened.
Result<void, std::error_code> forbid_core_dumps();

}  // namespace velmor::platform

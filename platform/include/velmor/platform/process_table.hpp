#pragma once
// The running processes of this user, and their forced end. On Linux the table is /proc; on
// Windows a Toolhelp32 snapshot.
//
// Ending adapters is deliberately narrow: only processes of this process's own real user, never
// this process itself. Anything wider would, for a program run as root, end every user's
// adapters.

#include <sys/types.h>

#include <string>
#include <vector>

namespace velmor::platform {

struct RunningProcess {
  pid_t pid = 0;
  // Whether it runs as this process's user: on Linux its real uid is this process's; on Windows
  // its token's user is this process's.
  bool of_this_user = false;
  // The base name of the executable (without the " (deleted)" the kernel adds for a replaced
  // file; on Windows with its ".exe"); empty when the executable cannot be read (kernel threads,
  // other users' processes).
  std::string executable_name;
};

// One snapshot of the processes the table shows; empty when it cannot be read.
std::vector<RunningProcess> running_processes();

// Ends every running adapter: each process of this real user, other than this one, whose
// executable's base name is exactly `velmor-client` (on Windows `velmor-client.exe`, in any
// case; a program whose name merely holds it is left alone, and so is one only started through
// a link of that name). Each is sent SIGKILL (on Windows: TerminateProcess); returns once each
// is gone or a zombie, waiting about a second at most for any one. Never fails: a process that
// ended already, or may not be ended, is passed over.
void terminate_running_adapters();

}  // namespace velmor::platform

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>

#include "velmor/platform/core_dumps.hpp"

namespace velmor::platform {

Result<void, std::error_code> forbid_core_dumps() {
  // The soft limit only: programs this one starts (the user's mail program, say) inherit it and
  // may raise it again, as they could have before.
  rlimit limit{};
  if (::getrlimit(RLIMIT_CORE, &limit) != 0)
    return err(std::error_code(errno, std::generic_category()));
  limit.rlim_cur = 0;
  if (::setrlimit(RLIMIT_CORE, &limit) != 0)
    return err(std::error_code(errno, std::generic_category()));
  // Not dumpable: no core file whatever the limit or core_pattern (a pipe to a crash collector
  // included), and /proc/<pid>/mem and ptrace are closed to other processes of the user. An exec
  // makes a process dumpable again, so a started program sets this itself.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return err(std::error_code(errno, std::generic_category()));
  }
  return {};
}

}  // namespace velmor::platform

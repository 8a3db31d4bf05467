#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "velmor/platform/program_run.hpp"
#include "velmor/platform/scoped_fd.hpp"

extern char** environ;

namespace velmor::platform {
namespace {

std::error_code system_error(int value) {
  return {value, std::generic_category()};
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Waits for `pid` without a limit; EINTR is retried.
Result<int, std::error_code> reap(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return exit_code_of(status);
    if (errno != EINTR) return err(system_error(errno));
  }
}

}  // namespace

Result<ProgramExit, std::error_code> run_program_and_wait(const std::string& program,
                                                          const std::vector<std::string>& arguments,
                                                          std::chrono::milliseconds limit) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The program gets the standard handles and nothing else: every other descriptor of this
  // process (the service's connections, the switchboard's sockets, the web engine's files) is
  // closed in the child before it runs, whether or not it was opened close-on-exec.
  posix_spawn_file_actions_t actions;
  if (const int made = ::posix_spawn_file_actions_init(&actions); made != 0) {
    return err(system_error(made));
  }
  int spawned = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // posix_spawnp searches PATH as execvp does and reports a program that cannot be executed
  // (glibc uses a vfork-like clone and passes the exec failure back).
  if (spawned == 0) {
    spawned = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  }
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return err(system_error(spawned));

  // A pidfd becomes readable when the process ends, which gives the wait its time limit. Kernels
  // without pidfds get the wait without a limit.
  const int raw = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (raw < 0) {
    VELMOR_ASSIGN_OR_RETURN(int code, reap(pid));
    return ProgramExit{code, false};
  }
  ScopedFd pidfd(raw);
  pollfd p{pidfd.get(), POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready > 0) break;
    if (ready == 0) {
      std::thread([pid] { (void)reap(pid); }).detach();
      return ProgramExit{0, true};
    }
    if (errno != EINTR) {
      const std::error_code failure = system_error(errno);
      std::thread([pid] { (void)reap(pid); }).detach();
      return err(failure);
    }
  }
  VELMOR_ASSIGN_OR_RETURN(int code, reap(pid));
  return ProgramExit{code, false};
}

}  // namespace velmor::platform

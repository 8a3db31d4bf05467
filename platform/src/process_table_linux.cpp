#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <fstream>
#include <optional>
#include <string_view>
#include <thread>

#include "velmor/platform/process_table.hpp"

namespace velmor::platform {
namespace {

// The adapter's executable name.
constexpr std::string_view kAdapterName = "velmor-client";
// How long one killed process may take to become a zombie before it is given up on.
constexpr auto kExitWait = std::chrono::milliseconds(1000);

std::optional<pid_t> pid_of(const char* name) {
  if (*name == '\0') return std::nullopt;
  long value = 0;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || value > (INT_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + (*c - '0');
  }
  return static_cast<pid_t>(value);
}

// The real uid: the first number of the `Uid:` line of /proc/<pid>/status.
std::optional<uid_t> real_uid_of(const std::string& dir) {
  std::ifstream status(dir + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      try {
        return static_cast<uid_t>(std::stoul(line.substr(4)));
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

// The base name of the executable behind /proc/<pid>/exe; empty when the link cannot be read
// (kernel threads, processes of other users). A process that made itself non-dumpable (the
// adapter does, to keep its secrets out of core files) hides that link from everyone but root;
// its /proc/<pid>/comm, the executable's name cut to 15 bytes, is read instead. For a name as
// short as the adapter's that is the whole name, and a longer name never equals it.
std::string executable_name_of(const std::string& dir) {
  char target[PATH_MAX];
  const ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target - 1);
  if (n < 0 && errno == EACCES) {
    std::ifstream comm(dir + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
  }
  if (n <= 0) return {};
  std::string_view path(target, static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() >= kDeleted.size() && path.substr(path.size() - kDeleted.size()) == kDeleted) {
    path.remove_suffix(kDeleted.size());
  }
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// 'Z' for a zombie, none once the process is gone.
std::optional<char> state_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size()) return std::nullopt;
  return text[paren + 2];
}

// An adapter of this user: its executable is named exactly like the adapter (a longer name that
// holds it is some other program), and it is not this process.
bool is_own_adapter(const RunningProcess& p) {
  return p.of_this_user && p.pid != ::getpid() && p.executable_name == kAdapterName;
}

// The process behind `pid` as the table shows it now; none once it is gone.
std::optional<RunningProcess> process_now(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  auto uid = real_uid_of(dir);
  if (!uid) return std::nullopt;
  return RunningProcess{pid, *uid == ::getuid(), executable_name_of(dir)};
}

// Sends SIGKILL and waits until the process has exited. Through a pidfd when the kernel has
// them: the process is checked again once the pidfd pins it, so that a pid recycled since the
// snapshot is never signalled. Else by pid, watching /proc for the zombie.
void kill_and_wait(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    auto now = process_now(pid);
    if (now && is_own_adapter(*now) &&
        ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0) {
      pollfd p{fd, POLLIN, 0};
      const int timeout = static_cast<int>(kExitWait.count());
      while (::poll(&p, 1, timeout) < 0 && errno == EINTR) {
      }
    }
    ::close(fd);
    return;
  }
  if (errno != ENOSYS || ::kill(pid, SIGKILL) != 0) return;
  const auto deadline = std::chrono::steady_clock::now() + kExitWait;
  while (std::chrono::steady_clock::now() < deadline) {
    auto state = state_of(pid);
    if (!state || *state == 'Z') return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

std::vector<RunningProcess> running_processes() {
  std::vector<RunningProcess> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (const dirent* entry = ::readdir(proc)) {
    auto pid = pid_of(entry->d_name);
    if (!pid) continue;
    if (auto p = process_now(*pid)) out.push_back(std::move(*p));  // else it ended meanwhile
  }
  ::closedir(proc);
  return out;
}

void terminate_running_adapters() {
  std::vector<pid_t> adapters;
  for (const auto& p : running_processes()) {
    if (is_own_adapter(p)) adapters.push_back(p.pid);
  }
  for (pid_t pid : adapters) kill_and_wait(pid);
}

}  // namespace velmor::platform

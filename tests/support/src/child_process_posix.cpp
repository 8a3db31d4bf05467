/*
 * Starts child processes with fork and exec and talks to them over pipes, in three ways: run_child
 * feeds the input and collects both outputs under a time limit, RunningChild discards the output
 * and leaves the child running until it is waited for or killed, and LineChild exchanges single
 * lines. They share argv_of, exec_child and decode_status. In both classes a reaped flag records
 * that waitpid has taken the child; from then on its pid may belong to another process and must
 * not be signalled.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "velmor/testing/child_process.hpp"

namespace velmor::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The returned pointers refer into storage, which must stay alive and unchanged until the exec. It
// is filled completely before a pointer is taken, since growth of the vector could move the
// characters of short strings. Program p with argument x gives p, x, null.
std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args,
                           std::vector<std::string>& storage) {
  storage.clear();
  storage.push_back(program);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  return argv;
}

// Runs in the forked child. The variables overwrite those of the same name in the inherited
// environment, which execv passes on. If the exec fails, _exit leaves with 127 without running the
// exit handlers or flushing the stdio buffers copied from the parent.
[[noreturn]] void exec_child(const std::vector<char*>& argv, const ChildOptions& options) {
  for (const auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

// A normal exit gives its code; death by a signal gives -1, with the signal's number stored if the
// caller asked for it. An exit with 3 gives 3, a SIGKILL gives -1 and 9.
int decode_status(int status, int* term_signal) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status) && term_signal != nullptr) *term_signal = WTERMSIG(status);
  return -1;
}

}  // namespace

ChildResult run_child(const std::string& program, const std::vector<std::string>& args,
                      const ChildOptions& options) {
  // A child that exits before reading its stdin must not take the test down with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  // Close-on-exec keeps the pipe ends from leaking into started programs, where a stray copy of a
  // write end would keep its reader from seeing the end. The copies that dup2 makes on 0, 1 and 2
  // do not carry the flag.
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> storage;
  auto argv = argv_of(program, args, storage);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    exec_child(argv, options);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  ChildResult result;
  const auto deadline = Clock::now() + options.timeout;
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  // With no input the child gets end of file at once. Otherwise the writes must not block: a child
  // stuck on a full output pipe would stop reading, and both sides would wait for each other.
  if (options.stdin_text.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  // The loop runs until both outputs have ended, not until the child exits: a grandchild that
  // holds them open keeps it going up to the deadline.
  while (out_fd >= 0 || err_fd >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // poll skips an entry whose descriptor is -1, so closed pipes can stay in the array.
    pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
    if (::poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out_fd : err_fd;
      // A hang-up counts as readable, because read fetches both the last bytes and the end of
      // file.
      if (fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fd);
        fd = -1;
      }
    }
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t n =
          ::write(in_fd, options.stdin_text.data() + written, options.stdin_text.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // An error such as EPIPE means the child no longer reads. The rest then counts as written,
      // so that the pipe is closed and the outputs are still collected.
      if (n < 0 && errno != EAGAIN && errno != EINTR) written = options.stdin_text.size();
      if (written == options.stdin_text.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  for (int fd : {in_fd, out_fd, err_fd}) {
    if (fd >= 0) ::close(fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = decode_status(status, &result.term_signal);
  return result;
}

std::pair<std::string, std::string> no_session_bus_env() {
  return {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"};
}

bool can_start_as_another_user() {
  return ::getuid() == 0;
}

struct RunningChild::Process {
  pid_t pid = -1;
  bool reaped = false;
};

RunningChild::RunningChild(const std::string& program, const std::vector<std::string>& args,
                           const ChildOptions& options)
    : process_(std::make_unique<Process>()) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> storage;
  auto argv = argv_of(program, args, storage);
  int in_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  process_->pid = ::fork();
  if (process_->pid < 0) throw std::runtime_error("fork failed");
  if (process_->pid == 0) {
    // Output goes to the null device, so the child cannot block on a pipe that nobody reads.
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(in_pipe[0], 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    exec_child(argv, options);
  }
  ::close(in_pipe[0]);
  // The stdin text is small enough for the pipe's buffer.
  const ssize_t n = ::write(in_pipe[1], options.stdin_text.data(), options.stdin_text.size());
  (void)n;
  ::close(in_pipe[1]);
}

RunningChild::~RunningChild() {
  if (!process_->reaped) kill_now();
}

pid_t RunningChild::pid() const {
  return process_->pid;
}

void RunningChild::kill_now() {
  if (process_->reaped) return;
  ::kill(process_->pid, SIGKILL);
  wait();
}

int RunningChild::wait() {
  int status = 0;
  while (::waitpid(process_->pid, &status, 0) < 0 && errno == EINTR) {
  }
  process_->reaped = true;
  return decode_status(status, nullptr);
}

struct LineChild::Process {
  pid_t pid = -1;
  int in_fd = -1;
  int out_fd = -1;
  // Bytes read but not yet returned: one read may bring part of a line or several lines.
  std::string buffered;
  bool reaped = false;
  int status = 0;  // what waitpid gave once reaped
};

LineChild::LineChild(const std::string& program, const std::vector<std::string>& args,
                     const ChildOptions& options)
    : process_(std::make_unique<Process>()) {
  ::signal(SIGPIPE, SIG_IGN);
  // Standard error gets no pipe, so the child writes its messages to the test's own.
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> storage;
  auto argv = argv_of(program, args, storage);
  process_->pid = ::fork();
  if (process_->pid < 0) throw std::runtime_error("fork failed");
  if (process_->pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    exec_child(argv, options);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  process_->in_fd = in_pipe[1];
  process_->out_fd = out_pipe[0];
}

// The kill follows the closing of the input at once, so a child that is to end by itself must be
// waited for before this runs.
LineChild::~LineChild() {
  close_stdin();
  if (process_->out_fd >= 0) ::close(process_->out_fd);
  kill_now();
}

// Blocks while the pipe is full. On false, part of the line may already have been sent.
bool LineChild::write_line(const std::string& line) {
  if (process_->in_fd < 0) return false;
  const std::string text = line + "\n";
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(process_->in_fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// A complete line in the buffer is returned first, even with a zero timeout or after the pipe has
// ended. Nothing is returned on timeout or end, and an unfinished line stays buffered: after
// "a\nb" arrives, "a" is returned and "b" waits for its newline.
std::optional<std::string> LineChild::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string& buffered = process_->buffered;
  int& out_fd = process_->out_fd;
  while (true) {
    const auto newline = buffered.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffered.substr(0, newline);
      buffered.erase(0, newline + 1);
      return line;
    }
    if (out_fd < 0) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{out_fd, POLLIN, 0};
    // A timeout and an interruption both go back to the top, where the remaining time is worked
    // out anew.
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(out_fd, buffer, sizeof buffer);
    if (n > 0) {
      buffered.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(out_fd);
      out_fd = -1;
    }
  }
}

void LineChild::close_stdin() {
  if (process_->in_fd >= 0) ::close(process_->in_fd);
  process_->in_fd = -1;
}

// The status is kept, so later calls return the same code, also when ended() was the one to reap
// the child.
int LineChild::wait() {
  if (!process_->reaped) {
    while (::waitpid(process_->pid, &process_->status, 0) < 0 && errno == EINTR) {
    }
    process_->reaped = true;
  }
  return decode_status(process_->status, nullptr);
}

pid_t LineChild::pid() const {
  return process_->pid;
}

void LineChild::send_signal(int signal_number) {
  if (!process_->reaped) ::kill(process_->pid, signal_number);
}

void LineChild::kill_now() {
  if (process_->reaped) return;
  ::kill(process_->pid, SIGKILL);
  wait();
}

bool LineChild::ended() {
  if (process_->reaped) return true;
  // WNOHANG makes waitpid return 0 while the child still runs. Once it has ended, this call takes
  // the status that wait() decodes later.
  if (::waitpid(process_->pid, &process_->status, WNOHANG) == process_->pid) {
    process_->reaped = true;
  }
  return process_->reaped;
}

}  // namespace velmor::testing

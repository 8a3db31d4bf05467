#pragma once
// Child processes for tests: run a program (typically velmor-harness) with extra environment
// and a stdin text, collecting its exit status and output; or start one to kill it mid-run.
// The child inherits the test's environment, HOME of a TempHome included (on Windows the test
// build's profile variable that a TempHome sets); on Windows it gets its three standard handles
// and no other handle of the test.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmor::testing {

struct ChildOptions {
  std::vector<std::pair<std::string, std::string>> env;  // set in the child only
  std::string stdin_text;
  // A child still running then is killed and reported with `timed_out`.
  std::chrono::milliseconds timeout{60000};
};

struct ChildResult {
  int exit_code = -1;   // the exit status, or -1 when the child did not exit normally
  int term_signal = 0;  // the signal that ended it, if one did
  bool timed_out = false;
  std::string out;
  std::string err;
};

ChildResult run_child(const std::string& program, const std::vector<std::string>& args,
                      const ChildOptions& options = {});

// velmor-harness with `args`, its credential store unreachable: tests run in parallel and share
// one keyring, so a child must keep its storage keys in its own HOME.
ChildResult run_harness(const std::vector<std::string>& args, ChildOptions options = {});
// The environment entry that makes the credential store unreachable for a child (on Windows the
// test build's variable that keeps it from the Credential Manager).
std::pair<std::string, std::string> no_session_bus_env();

// Whether this test may start a child as another user (root on Linux; never on Windows).
bool can_start_as_another_user();

// A started child whose output goes to /dev/null; killed (SIGKILL; TerminateProcess on Windows)
// and reaped when dropped.
class RunningChild {
 public:
  RunningChild(const std::string& program, const std::vector<std::string>& args,
               const ChildOptions& options = {});
  ~RunningChild();
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;

  pid_t pid() const;
  void kill_now();  // SIGKILL, then reap
  int wait();       // exit status, or -1 when it did not exit normally

 private:
  struct Process;  // each system's own
  std::unique_ptr<Process> process_;
};

// A started child to talk to line by line: its stdin is a pipe the test writes to, its stdout a
// pipe the test reads lines from (stderr goes to the test's). Killed and reaped when dropped.
class LineChild {
 public:
  LineChild(const std::string& program, const std::vector<std::string>& args,
            const ChildOptions& options = {});
  ~LineChild();
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  bool write_line(const std::string& line);
  // The next line without its newline; none at the end of output or after `timeout`.
  std::optional<std::string> read_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void close_stdin();
  int wait();  // exit status, or -1 when it did not exit normally
  pid_t pid() const;
  // On Windows, SIGINT and SIGTERM are the console's Ctrl+Break (Ctrl+C under Wine, which has no
  // other) for the child's process group (it runs in one of its own, on a console of its own),
  // and any other signal ends the child at once.
  void send_signal(int signal_number);
  void kill_now();  // SIGKILL (TerminateProcess on Windows), then reap
  // Whether the child has ended (it is reaped then), without waiting.
  bool ended();

 private:
  struct Process;  // each system's own
  std::unique_ptr<Process> process_;
};

}  // namespace velmor::testing

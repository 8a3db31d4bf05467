/*
 * Runs the real program and its helper tools as child processes on a private display, with folders
 * of their own, and drives the program over a Unix socket that carries one JSON text per line. A
 * ShellSession supplies the environment, spawn starts the child, and AppProcess connects at its
 * first request, so a test may construct it and go straight to a wait. The waits poll until a
 * deadline: those that take a predicate or an expected value return the last value seen, while
 * those for the page, the setup and the sockets' opening or closing throw. A child is reaped once,
 * and its status is kept for later calls.
 */
#include "shell_fixture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "velmor/ipc/switchboard_secret.hpp"
#include "velmor/page/embedded_page.hpp"
#include "velmor/testing/child_process.hpp"
#include "velmor/testing/file_contents.hpp"
#include "velmor/testing/scoped_env.hpp"

namespace velmor::testing {
namespace {

using Clock = std::chrono::steady_clock;

using velmor::testing::read_file;

// A descriptor below zero means /dev/null. The environment given is laid over the inherited one,
// and argv[0] must be a path, since execv does not search PATH. A program that cannot be executed
// shows up as exit code 127.
pid_t spawn(const std::vector<std::string>& argv, const Env& env, int out_fd, int err_fd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(out_fd >= 0 ? out_fd : null_fd, 1);
    ::dup2(err_fd >= 0 ? err_fd : null_fd, 2);
    // Entries apply in order, so the last one for a name wins. An empty DISPLAY removes the
    // variable, while other names are set to the empty string, as a test that blanks
    // XDG_RUNTIME_DIR needs.
    for (const auto& [name, value] : env) {
      if (value.empty() && name == "DISPLAY") {
        ::unsetenv("DISPLAY");
      } else {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// An exit and a signal exclude each other, so one of the two fields keeps its default: a child
// that returned 1 sets exit_code to 1, one killed by SIGKILL sets term_signal to 9.
ExitResult decode(int status) {
  ExitResult r;
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
  return r;
}

}  // namespace

// The folder's mode at creation depends on the umask; the chmod makes it 0700 in any case, private
// to the user as a runtime folder has to be.
ShellSession::ShellSession(const std::string& screen) : display_(screen) {
  std::filesystem::create_directories(runtime_dir());
  ::chmod(runtime_dir().c_str(), 0700);
}

Env ShellSession::env(const Env& extra) const {
  Env env = {{"HOME", home().string()},
             {"XDG_CONFIG_HOME", config_dir().string()},
             {"XDG_RUNTIME_DIR", runtime_dir().string()},
             {"DISPLAY", display()},
             {"NO_AT_BRIDGE", "1"},
             {"GDK_BACKEND", "x11"},
             no_session_bus_env(),
             {"VELMOR_TEST_CONTROL", control_path().string()}};
  // Under the sanitizers the program runs without leak detection: the toolkit and the web view
  // keep process-long allocations that are not this program's to free.
  if (const char* asan = std::getenv("ASAN_OPTIONS")) {
    // The flag goes after the caller's own options, which stay in force; a later option overrides
    // an earlier one of the same name.
    env.emplace_back("ASAN_OPTIONS", std::string(asan) + ":detect_leaks=0");
  }
  // Extras come last so that they override the defaults above when spawn applies the list in
  // order.
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

WindowManager::WindowManager(const ShellSession& session) {
  // Its own configuration folder, so that no user or system session file changes it.
  const Env env = session.env({{"XDG_CONFIG_HOME", (session.home() / "wm-config").string()}});
  pid_ = spawn({"/usr/bin/openbox", "--sm-disable"}, env, -1, -1);
  // Managing the screen shows as the EWMH desktop count on the root window.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  // The query fails until a window manager has published the count, so its first success means
  // that windows are being managed.
  while (run_tool({"/usr/bin/xdotool", "get_num_desktops"}, session.env()).exit_code != 0) {
    int status = 0;
    // A constructor that throws gets no destructor call, so both failure paths here must leave the
    // child reaped themselves.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the window manager ended at its start");
    }
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      throw std::runtime_error("the window manager did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Waits for the end after asking for it, so that no window manager outlives its session; a wait
// broken by a signal is taken up again.
WindowManager::~WindowManager() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

AppProcess::AppProcess(const ShellSession& session, const std::vector<std::string>& args,
                       const Env& extra_env, const std::filesystem::path& program)
    : control_path_(session.control_path()) {
  // Numbered across the whole test process, so two programs in one session keep separate error
  // logs.
  static int counter = 0;
  err_path_ = session.home() / ("stderr-" + std::to_string(++counter) + ".log");
  // Close-on-exec drops this descriptor in the program; the copy that spawn makes as descriptor 2
  // does not inherit the flag and stays open.
  const int err_fd = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<std::string> argv = {program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = spawn(argv, session.env(extra_env), -1, err_fd);
  ::close(err_fd);
}

AppProcess::~AppProcess() {
  if (control_fd_ >= 0) ::close(control_fd_);
  // The order matters: running() collects the status of a program that has already ended, and
  // decode reads it before kill_now can overwrite it with the SIGKILL sent here.
  const bool still_running = running();
  const ExitResult end = decode(status_);
  if (!reaped_) kill_now();
  // A test that fails shows how the program ended and what it wrote to its error output.
  if (std::uncaught_exceptions() > 0 || ::testing::Test::HasFailure()) {
    const std::string how = still_running ? "was still running"
                            : end.term_signal != 0
                                ? "ended by signal " + std::to_string(end.term_signal)
                                : "exited with " + std::to_string(end.exit_code);
    std::fprintf(stderr, "--- the program %s; its error output:\n%s--- end\n", how.c_str(),
                 read_file(err_path_).c_str());
  }
}

void AppProcess::connect() {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and one byte is held back, so the copied path stays null-terminated.
  std::strncpy(addr.sun_path, control_path_.c_str(), sizeof addr.sun_path - 1);
  while (Clock::now() < deadline) {
    // Every try takes a new socket, because a socket whose connect failed cannot be relied on for
    // another.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      control_fd_ = fd;
      return;
    }
    ::close(fd);
    // A program that died at its start fails the test now instead of after the full 30 seconds.
    if (!running()) throw std::runtime_error("the program ended before its control socket opened");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("the control socket did not open");
}

void AppProcess::send_only(const nlohmann::json& request) {
  if (control_fd_ < 0) connect();
  // dump() escapes line breaks inside strings, so the newline added here is the one that ends the
  // request.
  const std::string line = request.dump() + "\n";
  // MSG_NOSIGNAL turns a closed connection into an error here; without it SIGPIPE would end the
  // test process. A partial send counts as a failure too.
  if (::send(control_fd_, line.data(), line.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(line.size())) {
    throw std::runtime_error("control request not sent");
  }
}

void AppProcess::wait_control_closed(std::chrono::milliseconds timeout) {
  if (control_fd_ < 0) return;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The time left is worked out anew on each pass, so a program that keeps sending cannot
    // stretch the timeout.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{control_fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      throw std::runtime_error("the control connection stayed open");
    }
    char buffer[4096];
    const ssize_t n = ::recv(control_fd_, buffer, sizeof buffer, 0);
    if (n > 0) continue;  // answers sent before the end are dropped
    if (n < 0 && errno == EINTR) continue;
    // Both an orderly end and a read error such as a reset count as closed.
    break;
  }
  ::close(control_fd_);
  control_fd_ = -1;
  // Part of an answer left from the old connection would otherwise be joined to the first answer
  // of the next one.
  pending_.clear();
}

// Returns the next whole line, whichever request it answers: after send_only, an answer still on
// its way would be taken for this one's. Bytes past the newline wait in pending_. With {"ok":true}
// and a newline followed by {"o, the first 11 characters are parsed and {"o is kept.
nlohmann::json AppProcess::request(const nlohmann::json& request) {
  send_only(request);
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    if (auto end = pending_.find('\n'); end != std::string::npos) {
      std::string answer = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return nlohmann::json::parse(answer);
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{control_fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      throw std::runtime_error("no answer to " + request.dump());
    }
    char buffer[4096];
    const ssize_t n = ::recv(control_fd_, buffer, sizeof buffer, 0);
    if (n <= 0) throw std::runtime_error("the control connection closed");
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

// Does not throw when time runs out but returns the last value, so callers compare the result
// again and a failed check prints what the page really held.
nlohmann::json page_until(AppProcess& app, const std::string& js, const nlohmann::json& expected,
                          std::chrono::seconds timeout) {
  nlohmann::json value;
  for (auto deadline = std::chrono::steady_clock::now() + timeout;
       std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    value = app.eval(js);
    if (value == expected) break;
  }
  return value;
}

nlohmann::json page_value(AppProcess& app, const std::string& js, std::chrono::seconds timeout) {
  nlohmann::json value;
  for (auto deadline = std::chrono::steady_clock::now() + timeout;
       std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    value = app.eval(js);
    // Null alone means "not there yet"; false, 0 and an empty string end the wait as values.
    if (!value.is_null()) break;
  }
  return value;
}

std::string fill_and_click(const nlohmann::json& fields, const std::string& button) {
  // JSON text is valid as a JavaScript literal, so quotes in a value cannot break the script.
  // Setting value from a script fires no event, hence the input event, which bubbles so that
  // listeners on ancestors get it too.
  return "const fields = " + fields.dump() +
         ";"
         "for (const [id, value] of Object.entries(fields)) { const f = "
         "document.getElementById(id);"
         " f.value = value; f.dispatchEvent(new Event('input', {bubbles: true})); }"
         "document.getElementById(" +
         nlohmann::json(button).dump() + ").click(); return null;";
}

std::string page_event_module() {
  for (const auto& asset : page::embedded_page_assets().assets) {
    if (asset.key.rfind("/assets/event-", 0) == 0) return "velmor://app" + std::string(asset.key);
  }
  throw std::runtime_error("the page has no event module");
}

// A rejected command comes back as data with ok false and the error, so a test can check it. Had
// the script thrown instead, eval might have reported it as a failed request.
nlohmann::json page_invoke(AppProcess& app, const std::string& cmd, const nlohmann::json& args) {
  return app.eval("const m = await import(" + nlohmann::json(page_event_module()).dump() +
                  ");\ntry { return {ok: true, value: await m.invoke(" +
                  nlohmann::json(cmd).dump() + ", " + args.dump() +
                  ")}; }\ncatch (e) { return {ok: false, error: e}; }");
}

nlohmann::json AppProcess::window_until(const std::function<bool(const nlohmann::json&)>& pred,
                                        std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  nlohmann::json w = window();
  while (!pred(w) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    w = window();
  }
  return w;
}

nlohmann::json AppProcess::eval(const std::string& js) {
  auto answer = request({{"op", "eval"}, {"js", js}});
  // An answer without an ok field counts as a failure.
  if (!answer.value("ok", false)) throw std::runtime_error("eval failed: " + answer.dump());
  return answer["value"];
}

// For use inside a catch block, since the bare throw needs a current exception. If the child is
// still alive under the same pid, its connection is taken as outdated and dropped, and the next
// request connects afresh.
void AppProcess::drop_connection_to_old_image() {
  if (!running()) throw;  // called from a handler: the failure it handles goes on
  ::close(control_fd_);
  control_fd_ = -1;
  pending_.clear();
}

void AppProcess::wait_page_ready() {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    // Before the page's own load the view holds an empty document that is "complete" too.
    nlohmann::json answer;
    try {
      // Uses request and not eval: a script that fails while the page is still loading just means
      // another try here, whereas an exception from eval would cost the connection.
      answer = request({{"op", "eval"}, {"js", "return [location.href, document.readyState]"}});
    } catch (const std::runtime_error&) {
      drop_connection_to_old_image();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (answer.value("ok", false) &&
        answer["value"] == nlohmann::json::array({"velmor://app/index.html", "complete"})) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("the page did not load");
}

// Asks for the program's state and not for the page's, so it also works for a start in the
// background, where there is no page to run a script in.
void AppProcess::wait_set_up() {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    nlohmann::json answer;
    try {
      answer = page_state();
    } catch (const std::runtime_error&) {
      drop_connection_to_old_image();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (answer.value("started", false)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("the setup hook did not run");
}

nlohmann::json AppProcess::page_state_until(const std::function<bool(const nlohmann::json&)>& pred,
                                            std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  nlohmann::json p = page_state();
  while (!pred(p) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    p = page_state();
  }
  return p;
}

// Counts direct children of the program whose name starts with WebKit. Zombies are left out, since
// they have ended and just wait to be reaped.
std::vector<std::string> AppProcess::web_engine_processes() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // The parent is the fourth field of stat, after the name in parentheses.
    const std::string stat = read_file(entry.path() / "stat");
    // The name may itself contain a parenthesis, so the last one is the boundary. From "57
    // (WebKitWebProces) S 12" what remains is " S 12": state S, parent 12.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent != pid_ || state == "Z") continue;
    std::string name = read_file(entry.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (name.rfind("WebKit", 0) == 0) names.push_back(name);
  }
  return names;
}

// Also the place where an ended program is reaped: status_ is valid from then on, and reaped_
// keeps later calls from waiting again on a pid the system may have given to another process.
bool AppProcess::running() {
  if (reaped_) return false;
  const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
  if (r == pid_) reaped_ = true;
  return !reaped_;
}

ExitResult AppProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (running() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ExitResult r;
  // Asked again because the loop may have stopped at the deadline just as the program ended; that
  // counts as a normal end. After a kill the result carries both timed_out and signal 9.
  if (running()) {
    kill_now();
    r = decode(status_);
    r.timed_out = true;
  } else {
    r = decode(status_);
  }
  // Read after the end, when the program can write no more to it.
  r.err = read_file(err_path_);
  return r;
}

void AppProcess::kill_now() {
  // A reaped pid may belong to another process by now and must not be signalled.
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

std::optional<std::filesystem::path> switchboard_socket(const ShellSession& session,
                                                        std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // With an error code, a folder that cannot be opened yields no entries, and the search simply
    // tries again.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(session.runtime_dir(), ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("velmor-kvx-", 0) == 0 && entry.is_socket()) return entry.path();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

Key32 switchboard_key(const ShellSession& session) {
  ScopedEnv home("HOME", session.home().c_str());
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
  Key32 key{};
  auto secret = ipc::load_or_create_switchboard_secret();
  // EXPECT, since ASSERT cannot be used in a function that returns a value; the test is marked as
  // failed and still gets a key back.
  EXPECT_TRUE(secret.ok());
  if (secret.ok()) std::copy(secret->key().begin(), secret->key().end(), key.begin());
  return key;
}

std::optional<AnswerFrame> send_first_initialize(const std::filesystem::path& socket,
                                                 const Key32& key, const std::string& route_id,
                                                 const std::string& client_name) {
  const std::string initialize =
      nlohmann::json({{"jsonrpc", "2.0"},
                      {"id", 1},
                      {"method", "initialize"},
                      {"params", {{"clientInfo", {{"name", client_name}, {"version", "1.0"}}}}}})
          .dump();
  std::optional<AnswerFrame> answer;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    // Connects anew for each try, as the socket may exist before the program is ready to serve. An
    // answer of another kind is kept, so on a timeout the caller sees the last one.
    auto adapter = AdapterClient::connect(socket);
    if (!adapter || !adapter->handshake(key)) continue;
    answer = adapter->request(initialize, route_id);
    if (answer && answer->kind == "Response") break;
  }
  return answer;
}

std::filesystem::path save_screenshot(const ShellSession& session, const std::string& name) {
  const char* dir = std::getenv("VELMOR_TEST_SCREENSHOT_DIR");
  // Screenshots are taken on request: with the variable unset or empty, the result is an empty
  // path and nothing is written.
  if (dir == nullptr || dir[0] == '\0') return {};
  std::filesystem::create_directories(dir);
  const auto path = std::filesystem::path(dir) / (name + ".png");
  const auto shot = run_tool({"/usr/bin/import", "-window", "root", path.string()}, session.env(),
                             std::chrono::seconds(30));
  if (shot.exit_code != 0) throw std::runtime_error("the screenshot failed: " + shot.err);
  return path;
}

ExitResult run_tool(const std::vector<std::string>& argv, const Env& env,
                    std::chrono::milliseconds timeout, std::string* out) {
  char out_template[] = "/tmp/velmor-tool-XXXXXX";
  // Output goes to a file and not a pipe: nobody reads while the tool runs, and a full pipe would
  // block it until the timeout.
  const int out_fd = ::mkstemp(out_template);
  const pid_t pid = spawn(argv, env, out_fd, -1);
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  bool timed_out = false;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(out_fd);
  if (out != nullptr) *out = read_file(out_template);
  ::unlink(out_template);
  ExitResult r = decode(status);
  // Set after decode, which builds a fresh result from the status alone.
  r.timed_out = timed_out;
  return r;
}

}  // namespace velmor::testing

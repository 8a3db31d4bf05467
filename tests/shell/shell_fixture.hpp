#pragma once
// The real program under a private X server: each start has its own HOME, XDG_CONFIG_HOME and
// XDG_RUNTIME_DIR, no session bus, and is driven through its test control socket.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmor/testing/adapter_client.hpp"
#include "velmor/testing/temp_home.hpp"
#include "velmor/testing/xvfb_display.hpp"

namespace velmor::testing {

// Whether an answer of the `window` request says the window is shown.
inline bool window_visible(const nlohmann::json& window) {
  return window["visible"] == true;
}

using Env = std::vector<std::pair<std::string, std::string>>;

// One user's session: a display and private folders, shared by the starts of one test.
class ShellSession {
 public:
  explicit ShellSession(const std::string& screen = "1920x1200x24");

  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path config_dir() const { return home() / ".config"; }
  std::filesystem::path runtime_dir() const { return home() / "run"; }
  std::filesystem::path control_path() const { return runtime_dir() / "control.sock"; }
  std::filesystem::path window_state_file() const {
    return config_dir() / "com.kaldrith.velmor" / ".window-state.json";
  }
  const std::string& display() const { return display_.name(); }
  // The environment of a start; `extra` entries are added last (and win).
  Env env(const Env& extra = {}) const;

 private:
  TempDir home_;
  XvfbDisplay display_;
};

// A window manager (openbox) on the session's display, for the window states that only a
// window manager carries out (minimized, maximized, fullscreen). Started and waited for when
// made, ended when dropped. Make it before the program's start, so that it manages the window.
class WindowManager {
 public:
  explicit WindowManager(const ShellSession& session);
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

 private:
  pid_t pid_ = -1;
};

struct ExitResult {
  int exit_code = -1;  // -1 when it did not exit normally
  int term_signal = 0;
  bool timed_out = false;
  std::string err;  // what it wrote on stderr
};

// One start of the program (the build's, or `program`). Killed (SIGKILL) when dropped while it
// still runs.
class AppProcess {
 public:
  AppProcess(const ShellSession& session, const std::vector<std::string>& args,
             const Env& extra_env = {}, const std::filesystem::path& program = VELMOR_APP_PATH);
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  pid_t pid() const { return pid_; }
  // One control request and its answer; connects on first use (waiting for the socket).
  nlohmann::json request(const nlohmann::json& request);
  // Sends a request whose answer may never come (the program restarts while it runs).
  void send_only(const nlohmann::json& request);
  // Waits until the program closes the control connection (an exit or a restart ends it); the
  // next request connects again, to whatever process then serves the socket.
  void wait_control_closed(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  nlohmann::json window() { return request({{"op", "window"}}); }
  // Asks `window` until `pred` holds or the time is up; the last answer.
  nlohmann::json window_until(const std::function<bool(const nlohmann::json&)>& pred,
                              std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Runs `js` as an async function body in the page; its value (throws on a page error).
  nlohmann::json eval(const std::string& js);
  // Waits until the page has loaded and its script runs.
  void wait_page_ready();
  // Waits until the setup hook has run (a start in the background loads no page to wait for).
  void wait_set_up();
  // The page keeper's state: {"page", "started", "releases", "releases_held_up", "bridge_checks"}.
  nlohmann::json page_state() { return request({{"op", "page"}}); }
  // Asks `page_state` until `pred` holds or the time is up; the last answer.
  nlohmann::json page_state_until(const std::function<bool(const nlohmann::json&)>& pred,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The names of the web engine's processes among the program's children (WebKit's web and
  // network processes).
  std::vector<std::string> web_engine_processes();

  bool running();
  ExitResult wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void kill_now();

 private:
  void connect();
  // A program that restarts closes its control connections before it replaces itself, so a
  // connection made in between reaches the old image and closes unanswered. Called from the
  // handler of that failure: rethrows it when the program has ended; otherwise drops the
  // connection, so that the next request connects again.
  void drop_connection_to_old_image();

  std::filesystem::path control_path_;
  std::filesystem::path err_path_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  int control_fd_ = -1;
  std::string pending_;
};

// Asks `js` in the page until it answers `expected` or the time is up; the last answer.
nlohmann::json page_until(AppProcess& app, const std::string& js, const nlohmann::json& expected,
                          std::chrono::seconds timeout = std::chrono::seconds(30));

// Whether a window state (AppProcess::window()) shows the window with the keyboard focus.
inline bool shown_and_focused(const nlohmann::json& w) {
  return w["visible"] == true && w["focused"] == true;
}

// Asks the page for its toast's text (null when no toast shows).
inline constexpr const char* kToast =
    "return document.querySelector('.toast')?.textContent ?? null";

// The URI of the page's event module (its name carries a hash of its content).
std::string page_event_module();
// `invoke(cmd, args)` in the page: {"ok":true,"value":…} or {"ok":false,"error":…}.
nlohmann::json page_invoke(AppProcess& app, const std::string& cmd,
                           const nlohmann::json& args = nlohmann::json::object());
// Asks `js` in the page until it answers something other than null or the time is up; the last
// answer.
nlohmann::json page_value(AppProcess& app, const std::string& js,
                          std::chrono::seconds timeout = std::chrono::seconds(30));

// The page script that sets the fields' values as typing would (`fields` maps element ids to
// values) and then clicks the element `button`.
std::string fill_and_click(const nlohmann::json& fields, const std::string& button);

// The switchboard's socket in the session's runtime folder, once the listener has made it.
std::optional<std::filesystem::path> switchboard_socket(
    const ShellSession& session, std::chrono::seconds timeout = std::chrono::seconds(30));

// The switchboard key under the session's HOME, read as an assistant's adapter reads it (no
// session bus: the key file).
Key32 switchboard_key(const ShellSession& session);

// An assistant's first request: an `initialize` from the client `client_name` on the route
// `route_id`, each on a connection of its own that closes again, sent until the bridge (which may
// still be activating for the stored sign-in) answers it or 30 s have passed; the last answer.
std::optional<AnswerFrame> send_first_initialize(const std::filesystem::path& socket,
                                                 const Key32& key, const std::string& route_id,
                                                 const std::string& client_name);

// A screenshot of the session's whole screen, as `name`.png in the folder that
// VELMOR_TEST_SCREENSHOT_DIR names (nothing when it is unset); the path written, or empty.
std::filesystem::path save_screenshot(const ShellSession& session, const std::string& name);

// Runs a program to its end (without a shell), with the session's environment; its output.
ExitResult run_tool(const std::vector<std::string>& argv, const Env& env,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10),
                    std::string* out = nullptr);

}  // namespace velmor::testing

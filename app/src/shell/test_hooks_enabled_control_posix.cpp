// Built only with VELMOR_TEST_HOOKS=ON on Linux: the control socket (test_hooks_enabled.cpp has
// the test environment variables).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "velmor/app/export/save_export_file.hpp"
#include "velmor/app/shell/application.hpp"
#include "velmor/app/shell/main_window_actions.hpp"
#include "velmor/app/shell/page_keeper.hpp"
#include "velmor/app/shell/shell_constants.hpp"
#include "velmor/app/shell/test_hooks.hpp"
#include "velmor/app/shell/web_view_event_sink.hpp"
#include "velmor/platform/claimed_socket.hpp"

namespace velmor::app {
namespace {

using Json = nlohmann::ordered_json;
using Reply = std::function<void(Json)>;
using ControlOp = std::function<void(Application&, const Json& request, Reply reply)>;

// Limit of 1,048,576 bytes on what one connection may hold unsplit; read_more ends the connection
// above it.
constexpr std::size_t kMaxLineBytes = 1024 * 1024;

Json ok() {
  return Json{{"ok", true}};
}
Json failed(const std::string& text) {
  return Json{{"ok", false}, {"error", text}};
}

// May be null, which the window operations answer with an error.
platform::AppWindow* main_window(Application& app) {
  return app.window(shell_constants::kMainWindowLabel);
}

// Reads the window's state in one go and changes nothing; success shows by the fields, as there is
// no `ok` here.
void op_window(Application& app, const Json&, Reply reply) {
  platform::AppWindow* w = main_window(app);
  if (w == nullptr) return reply(failed("no main window"));
  const auto g = w->geometry();
  reply(Json{{"visible", g.visible},
             {"focused", g.focused},
             {"maximized", g.maximized},
             {"minimized", g.minimized},
             {"fullscreen", g.fullscreen},
             {"decorated", g.decorated},
             {"width", g.width},
             {"height", g.height},
             {"x", g.x},
             {"y", g.y},
             {"title", w->title()},
             {"uri", w->uri()}});
}

// Checks both fields before touching the window, so a request with one bad size changes neither.
void op_resize(Application& app, const Json& request, Reply reply) {
  platform::AppWindow* w = main_window(app);
  if (w == nullptr) return reply(failed("no main window"));
  if (!request.contains("width") || !request["width"].is_number_integer() ||
      !request.contains("height") || !request["height"].is_number_integer()) {
    return reply(failed("resize needs integer width and height"));
  }
  w->resize(request["width"].get<int>(), request["height"].get<int>());
  reply(ok());
}

void op_close(Application& app, const Json&, Reply reply) {
  platform::AppWindow* w = main_window(app);
  if (w == nullptr) return reply(failed("no main window"));
  w->request_close();
  reply(ok());
}

// `item` is copied out first and compared nowhere here; an unknown id goes to the handler as it
// stands.
void op_tray(Application& app, const Json& request, Reply reply) {
  if (!request.contains("item") || !request["item"].is_string()) {
    return reply(failed("tray needs an item"));
  }
  const std::string item = request["item"].get<std::string>();
  // The answer goes out before the handler runs: `quit` ends the program.
  reply(ok());
  handle_tray_menu(app, item);
}

// While the script runs the connection stays busy, since only the callback's reply lets the next
// line start.
void op_eval(Application& app, const Json& request, Reply reply) {
  platform::AppWindow* w = main_window(app);
  if (w == nullptr) return reply(failed("no main window"));
  if (!request.contains("js") || !request["js"].is_string()) return reply(failed("eval needs js"));
  w->run_script(request["js"].get<std::string>(), [reply](Result<std::string> value) {
    if (!value) return reply(failed(value.error().message()));
    // Parsed without exceptions, so a result that is not JSON becomes an error answer that quotes
    // the text.
    auto parsed = Json::parse(*value, nullptr, false);
    if (parsed.is_discarded()) return reply(failed("the value is not JSON: " + *value));
    reply(Json{{"ok", true}, {"value", std::move(parsed)}});
  });
}

void op_snapshot(Application& app, const Json& request, Reply reply) {
  platform::AppWindow* w = main_window(app);
  if (w == nullptr) return reply(failed("no main window"));
  if (!request.contains("path") || !request["path"].is_string()) {
    return reply(failed("snapshot needs a path"));
  }
  // The callback keeps `reply`, and through it the connection, until the snapshot is reported.
  w->snapshot(request["path"].get<std::string>(), [reply](Status<> written) {
    reply(written ? ok() : failed(written.error().message()));
  });
}

// A page event sent through the program's event sink from a thread other than the main one.
void op_emit(Application& app, const Json& request, Reply reply) {
  if (!request.contains("event") || !request["event"].is_string()) {
    return reply(failed("emit needs an event"));
  }
  auto sink = app.state().try_get<WebViewEventSink>();
  if (sink == nullptr) return reply(failed("no page event sink"));
  const std::string name = request["event"].get<std::string>();
  const Json payload = request.contains("payload") ? request["payload"] : Json();
  std::thread worker([&] { sink->emit(name, payload); });
  // Waiting here makes the reference captures valid and keeps `ok` from going out before emit has
  // returned.
  worker.join();
  reply(ok());
}

// Whether the main window holds its page, and what the page keeper has done so far.
void op_page(Application& app, const Json&, Reply reply) {
  auto keeper = app.state().try_get<PageKeeper>();
  if (keeper == nullptr) return reply(failed("no page keeper"));
  const PageKeeperCounts counts = keeper->counts();
  reply(Json{{"page", counts.page},
             {"started", counts.started},
             {"releases", counts.releases},
             {"releases_held_up", counts.releases_held_up},
             {"bridge_checks", counts.bridge_checks}});
}

// Answers queued by the control socket for the next save dialogs, in order; with none queued the
// program's own dialog is shown.
class QueuedSaveAnswers final : public platform::SaveDialog {
 public:
  explicit QueuedSaveAnswers(std::shared_ptr<platform::SaveDialog> shown)
      : shown_(std::move(shown)) {}
  // Answers pile up in order until a save dialog asks; nothing here limits or expires them.
  void push(std::optional<std::filesystem::path> answer) {
    std::lock_guard hold(lock_);
    answers_.push_back(std::move(answer));
  }
  // A queued answer is used once and no dialog appears; an empty queue passes the call on to the
  // real one.
  std::optional<std::filesystem::path> choose(const platform::SaveDialogOptions& options) override {
    {
      std::lock_guard hold(lock_);
      if (!answers_.empty()) {
        auto answer = std::move(answers_.front());
        answers_.pop_front();
        return answer;
      }
    }
    return shown_ ? shown_->choose(options) : std::nullopt;
  }

 private:
  std::shared_ptr<platform::SaveDialog> shown_;
  std::mutex lock_;
  std::deque<std::optional<std::filesystem::path>> answers_;
};

// {"op":"save_answer","path":FILE} or {"op":"save_answer","cancel":true}.
void op_save_answer(Application& app, const Json& request, Reply reply) {
  // The same object is installed as the export dialog, so what is pushed here is what the next
  // save takes.
  auto answers = app.state().try_get<QueuedSaveAnswers>();
  if (answers == nullptr) return reply(failed("no save dialog"));
  if (request.contains("cancel") && request["cancel"] == true) {
    answers->push(std::nullopt);
  } else if (request.contains("path") && request["path"].is_string()) {
    answers->push(std::filesystem::path(request["path"].get<std::string>()));
  } else {
    return reply(failed("save_answer needs a path or cancel"));
  }
  reply(ok());
}

// The operations by name; later parts of the program add theirs here.
const std::map<std::string, ControlOp>& control_ops() {
  // A name is matched exactly, and one absent from this table is answered as an unknown op.
  static const std::map<std::string, ControlOp> ops = {
      {"window", op_window}, {"resize", op_resize},
      {"close", op_close},   {"tray", op_tray},
      {"eval", op_eval},     {"snapshot", op_snapshot},
      {"emit", op_emit},     {"save_answer", op_save_answer},
      {"page", op_page},
  };
  return ops;
}

// Sends the whole line or returns false. A send may take only part: if 4 of 10 bytes go out, the
// loop continues with the other 6.
bool write_line(int fd, const std::string& line) {
  std::string_view rest(line);
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE could end the
    // program.
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The socket is non-blocking, so a full buffer is waited out here, up to a second at a time,
      // before send is tried again.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 1000);
    } else {
      return false;
    }
  }
  return true;
}

// One connection: its request lines run one after another, each answered by one line.
class ControlConnection : public std::enable_shared_from_this<ControlConnection> {
 public:
  // Takes ownership of `fd`, which the destructor closes; copying is deleted so that it is closed
  // once.
  ControlConnection(Application& app, int fd) : app_(app), fd_(fd) {}
  ~ControlConnection() { ::close(fd_); }
  ControlConnection(const ControlConnection&) = delete;
  ControlConnection& operator=(const ControlConnection&) = delete;

  // Reads what is there; false when the connection is over.
  bool read_more() {
    char buffer[4096];
    // Reads until the socket is empty, which only works because accept_one made it non-blocking.
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        pending_.append(buffer, static_cast<std::size_t>(n));
        // Checked before the bytes are split, so the limit counts everything waiting in the
        // buffer, not just one line.
        if (pending_.size() > kMaxLineBytes) return false;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // Reached when the peer has closed its side or on a real error. Lines already received are
      // still split and run below.
      closed_ = true;
      break;
    }
    // Moves complete lines to the queue and leaves the rest for the next read: "a\nb\nc" queues a
    // and b and keeps c. The search restarts at the front because erase shifts the text.
    for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
      lines_.push_back(pending_.substr(0, end));
      pending_.erase(0, end + 1);
    }
    run_next();
    // After the peer closes, the connection stays while an answer is owed. With two lines sent
    // before the close, the first is running and the second queued, so this is true.
    return !closed_ || busy_ || !lines_.empty();
  }

 private:
  // Starts at most one request; both read_more and the reply of the previous request call it, and
  // it does nothing while one is running.
  void run_next() {
    if (busy_ || lines_.empty()) return;
    // Set before the operation runs, because many operations reply before they return and the
    // reply clears it.
    busy_ = true;
    const std::string line = std::move(lines_.front());
    lines_.pop_front();
    // Held by the reply, so the connection and its descriptor outlast a dropped watch until the
    // last copy of the reply is gone.
    auto self = shared_from_this();
    // The flag is shared because copies of the reply are passed around; whichever copy answers
    // first counts and later calls do nothing.
    Reply reply = [self, answered = std::make_shared<bool>(false)](Json answer) {
      if (*answered) return;
      *answered = true;
      write_line(self->fd_, answer.dump() + "\n");
      self->busy_ = false;
      // The next line is posted to the desktop loop instead of run from here, so a long queue of
      // quick requests does not nest one call inside another.
      self->app_.desktop().post([self] { self->run_next(); });
    };
    // A line that fails to parse is answered through the same reply, which also moves the queue
    // on.
    const auto request = Json::parse(line, nullptr, false);
    if (!request.is_object() || !request.contains("op") || !request["op"].is_string()) {
      return reply(failed("a request is one JSON object with an op"));
    }
    const auto it = control_ops().find(request["op"].get<std::string>());
    if (it == control_ops().end()) return reply(failed("unknown op"));
    // `request` lives only for this call, so operations that finish later keep copies of what they
    // need.
    it->second(app_, request, reply);
  }

  Application& app_;
  int fd_;
  // Bytes received after the last newline, the start of a line still to be completed.
  std::string pending_;
  std::deque<std::string> lines_;
  bool busy_ = false;
  bool closed_ = false;
};

// Listens on the claimed socket and gives each accepted peer its own connection, which it does not
// keep track of.
class ControlSocket {
 public:
  ControlSocket(Application& app, platform::ClaimedSocket socket)
      : app_(app), socket_(std::move(socket)) {
    // The callback holds a bare `this`, so the object must stay at one address while the watch
    // exists; start_test_control puts it on the heap.
    watch_ = app_.desktop().watch_readable(socket_.listen_fd(), [this] { accept_one(); });
  }

 private:
  void accept_one() {
    // SOCK_CLOEXEC keeps the descriptor from passing to a program started by exec; SOCK_NONBLOCK
    // is what ends the loop in read_more.
    const int fd = ::accept4(socket_.listen_fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    // Checked before a connection exists, so a peer that fails is closed without any of its bytes
    // being read.
    if (!platform::peer_is_current_user(fd)) {
      ::close(fd);
      return;
    }
    auto connection = std::make_shared<ControlConnection>(app_, fd);
    // Made empty before the watch exists, so the callback can capture it and later drop the very
    // watch that calls it.
    auto slot = std::make_shared<std::shared_ptr<void>>();
    *slot = app_.desktop().watch_readable(fd, [connection, slot] {
      // Dropping the watch ends the connection once its last answer is out.
      if (!connection->read_more()) slot->reset();
    });
  }

  Application& app_;
  platform::ClaimedSocket socket_;
  // Declared last and so destroyed first: the watch goes before the socket it watches.
  std::shared_ptr<void> watch_;
};

}  // namespace

// Does nothing unless VELMOR_TEST_CONTROL holds a path, so a build with hooks runs without a
// control socket by default.
void start_test_control(Application& app) {
  const char* path = std::getenv("VELMOR_TEST_CONTROL");
  if (path == nullptr || path[0] == '\0') return;
  // The lock file sits beside the socket: a path of /tmp/ctl gives /tmp/ctl.lock. If the claim
  // fails, the program prints the reason and runs on without the channel.
  auto socket = platform::ClaimedSocket::claim({path, std::string(path) + ".lock", "test control"});
  if (!socket) {
    std::fprintf(stderr, "test control socket: %s\n", socket.error().message().c_str());
    return;
  }
  // Comes after the claim, so the save dialogs are left alone when there is no socket to queue
  // answers. The current dialog is read first, as it becomes the fallback.
  auto answers = std::make_shared<QueuedSaveAnswers>(installed_export_save_dialog());
  app.state().manage(answers);
  install_export_save_dialog(answers);
  // Lives as long as the process; the exit steps remove the socket before an exit or restart.
  auto control = std::make_shared<ControlSocket>(app, std::move(*socket));
  // The step's copy is the last owner once this function returns, so the reset destroys the socket
  // object; `mutable` lets the step change its captured pointer.
  app.add_exit_step([control]() mutable { control.reset(); });
}

}  // namespace velmor::app

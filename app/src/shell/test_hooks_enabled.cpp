// Built only with VELMOR_TEST_HOOKS=ON: the test environment variables and the operations of the
// control channel, which each system's file carries (test_hooks_enabled_*.cpp).
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "test_control.hpp"
#include "velmor/app/export/save_export_file.hpp"
#include "velmor/app/shell/application.hpp"
#include "velmor/app/shell/main_window_actions.hpp"
#include "velmor/app/shell/page_keeper.hpp"
#include "velmor/app/shell/shell_constants.hpp"
#include "velmor/app/shell/test_hooks.hpp"
#include "velmor/app/shell/web_view_event_sink.hpp"

namespace velmor::app {
namespace {

using Json = nlohmann::ordered_json;
using Reply = detail::ControlReply;
using ControlOp = std::function<void(Application&, const Json& request, Reply reply)>;

// The bare success answer; operations with data to return build their own object.
Json ok() {
  return Json{{"ok", true}};
}
// The failure answer: `ok` is false and `error` holds the text.
Json failed(const std::string& text) {
  return Json{{"ok", false}, {"error", text}};
}

// Looked up anew for each operation and null when there is no such window, so every caller checks
// before use.
platform::AppWindow* main_window(Application& app) {
  return app.window(shell_constants::kMainWindowLabel);
}

// The answer carries no `ok` field on success. ordered_json keeps the fields in the order written
// here.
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

// Both sizes must be JSON integers: 800 passes, while 800.5 and "800" are refused and the window
// stays as it is.
void op_resize(Application& app, const Json& request, Reply reply) {
  platform::AppWindow* w = main_window(app);
  if (w == nullptr) return reply(failed("no main window"));
  // `contains` comes first because reading a missing key from a const JSON object is undefined.
  if (!request.contains("width") || !request["width"].is_number_integer() ||
      !request.contains("height") || !request["height"].is_number_integer()) {
    return reply(failed("resize needs integer width and height"));
  }
  w->resize(request["width"].get<int>(), request["height"].get<int>());
  reply(ok());
}

// Asks for a close, so the window's close handler decides what follows; the answer says only that
// the request was made.
void op_close(Application& app, const Json&, Reply reply) {
  platform::AppWindow* w = main_window(app);
  if (w == nullptr) return reply(failed("no main window"));
  w->request_close();
  reply(ok());
}

// Takes the path of a real tray click, through the handler that the tray icon itself calls.
void op_tray(Application& app, const Json& request, Reply reply) {
  if (!request.contains("item") || !request["item"].is_string()) {
    return reply(failed("tray needs an item"));
  }
  const std::string item = request["item"].get<std::string>();
  // The answer goes out before the handler runs: `quit` ends the program.
  reply(ok());
  handle_tray_menu(app, item);
}

// The answer comes from the script's callback, which holds its own copy of `reply` because this
// function may have returned by then.
void op_eval(Application& app, const Json& request, Reply reply) {
  platform::AppWindow* w = main_window(app);
  if (w == nullptr) return reply(failed("no main window"));
  if (!request.contains("js") || !request["js"].is_string()) return reply(failed("eval needs js"));
  w->run_script(request["js"].get<std::string>(), [reply](Result<std::string> value) {
    if (!value) return reply(failed(value.error().message()));
    // With exceptions off, text that does not parse gives a discarded value instead of a throw,
    // and the test below turns it into a failed answer.
    auto parsed = Json::parse(*value, nullptr, false);
    if (parsed.is_discarded()) return reply(failed("the value is not JSON: " + *value));
    reply(Json{{"ok", true}, {"value", std::move(parsed)}});
  });
}

// The answer waits for the callback, so an `ok` means that the write was reported as done.
void op_snapshot(Application& app, const Json& request, Reply reply) {
  platform::AppWindow* w = main_window(app);
  if (w == nullptr) return reply(failed("no main window"));
  if (!request.contains("path") || !request["path"].is_string()) {
    return reply(failed("snapshot needs a path"));
  }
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
  // A missing payload is sent as JSON null.
  const Json payload = request.contains("payload") ? request["payload"] : Json();
  // Capturing by reference holds only because the join below keeps these locals alive until the
  // worker ends. The join also puts the answer after the emit.
  std::thread worker([&] { sink->emit(name, payload); });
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
  // `shown` is the dialog to fall back on and may be null.
  explicit QueuedSaveAnswers(std::shared_ptr<platform::SaveDialog> shown)
      : shown_(std::move(shown)) {}
  // An empty optional is an answer too: it stands for a cancelled dialog.
  void push(std::optional<std::filesystem::path> answer) {
    std::lock_guard hold(lock_);
    answers_.push_back(std::move(answer));
  }
  // Takes the oldest queued answer. Queue a.txt and then a cancel: the first call returns a.txt,
  // the second no path, and the third shows the real dialog.
  std::optional<std::filesystem::path> choose(const platform::SaveDialogOptions& options) override {
    {
      // The lock covers the queue alone and is released before the real dialog opens, so answers
      // can still be pushed while that dialog waits.
      std::lock_guard hold(lock_);
      if (!answers_.empty()) {
        auto answer = std::move(answers_.front());
        answers_.pop_front();
        return answer;
      }
    }
    // With no dialog to fall back on, the result is the same as a cancel.
    return shown_ ? shown_->choose(options) : std::nullopt;
  }

 private:
  std::shared_ptr<platform::SaveDialog> shown_;
  std::mutex lock_;
  std::deque<std::optional<std::filesystem::path>> answers_;
};

// {"op":"save_answer","path":FILE} or {"op":"save_answer","cancel":true}.
void op_save_answer(Application& app, const Json& request, Reply reply) {
  // Finds the object that take_save_answers_from_control registered; before that call there is
  // none and the operation fails.
  auto answers = app.state().try_get<QueuedSaveAnswers>();
  if (answers == nullptr) return reply(failed("no save dialog"));
  // Only the JSON value true cancels. With "cancel":false and a path, the path is queued.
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
  // Built on first use and constant from then on, so the iterators taken from it stay valid.
  static const std::map<std::string, ControlOp> ops = {
      {"window", op_window}, {"resize", op_resize},
      {"close", op_close},   {"tray", op_tray},
      {"eval", op_eval},     {"snapshot", op_snapshot},
      {"emit", op_emit},     {"save_answer", op_save_answer},
      {"page", op_page},
  };
  return ops;
}

// An unset variable matches nothing, and the comparison is exact: for "1", a value of "true" or
// "01" does not count.
bool env_is(const char* name, std::string_view value) {
  const char* v = std::getenv(name);
  return v != nullptr && value == v;
}

}  // namespace

bool test_hooks_compiled() {
  return true;
}

bool test_context_build_fails() {
  return env_is("VELMOR_TEST_FAIL_CONTEXT", "1");
}

// A variable set to nothing counts as unset, so the result is never an empty string.
std::optional<std::string> test_default_gateway() {
  const char* v = std::getenv("VELMOR_TEST_DEFAULT_GATEWAY");
  if (v == nullptr || v[0] == '\0') return std::nullopt;
  return std::string(v);
}

bool test_keeps_core_dumps() {
  return env_is("VELMOR_TEST_KEEP_CORES", "1");
}

// Accepts a whole positive decimal number: "250" gives 250 ms, while "250ms", "0" and "-5" give no
// value.
std::optional<std::chrono::milliseconds> test_page_release_delay() {
  const char* v = std::getenv("VELMOR_TEST_PAGE_RELEASE_MS");
  if (v == nullptr || v[0] == '\0') return std::nullopt;
  char* end = nullptr;
  const long long ms = std::strtoll(v, &end, 10);
  // `end` rests on the first character that is not part of the number, so anything but the
  // terminator there means trailing text.
  if (*end != '\0' || ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}
namespace detail {

// Checks the line, finds its operation and hands it `reply`; each early return answers with an
// error, so a bad line still gets a reply.
void run_control_line(Application& app, const std::string& line, ControlReply reply) {
  // A line that does not parse becomes a discarded value, which is not an object and so falls into
  // the check below.
  const auto request = Json::parse(line, nullptr, false);
  if (!request.is_object() || !request.contains("op") || !request["op"].is_string()) {
    return reply(failed("a request is one JSON object with an op"));
  }
  const auto it = control_ops().find(request["op"].get<std::string>());
  if (it == control_ops().end()) return reply(failed("unknown op"));
  // `request` ends with this function. An operation that answers later must copy what it needs
  // from it, as the callbacks above do with `reply`.
  it->second(app, request, reply);
}

// The installed dialog is read before it is replaced, because it becomes the fallback. One object
// serves both as managed state, where `save_answer` finds it, and as the export dialog.
void take_save_answers_from_control(Application& app) {
  auto answers = std::make_shared<QueuedSaveAnswers>(installed_export_save_dialog());
  app.state().manage(answers);
  install_export_save_dialog(answers);
}

}  // namespace detail
}  // namespace velmor::app

#pragma once
// The program's native window with its web view, as the shell sees it: a few calls, one
// implementation per desktop toolkit. Every call runs on the main thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"

namespace velmor::platform {

struct Rgb {
  std::uint8_t red = 0, green = 0, blue = 0;
};

// One response of the page's custom scheme.
struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};
// Answers a request of the custom scheme (the whole URI); runs on the main thread.
using SchemeHandler = std::function<SchemeResponse(std::string_view uri)>;

// A message the page posted to the script message handler, and how to answer it: a JSON text
// that the page's promise resolves to, or an error text that it rejects with (an Error whose
// message is the text). A reply dropped unanswered rejects with "command was dropped".
using ScriptAnswer = Result<std::string, std::string>;
using ScriptReply = std::function<void(ScriptAnswer answer)>;
// Who posted: the label of the window whose web view it was, and the document it showed then.
struct ScriptSender {
  std::string view_label;
  std::string document_uri;
};
using ScriptMessageHandler =
    std::function<void(std::string message, const ScriptSender& sender, ScriptReply reply)>;

// What becomes of a navigation of the web view (a link, a `location` change, a form post, a
// dropped file) or of a request for a new window.
enum class NavigationDecision {
  allow,            // the view goes there
  refuse,           // nothing happens
  open_externally,  // the user's browser opens the address (xdg-open, without a shell)
};
// `link_clicked`: the user clicked a link (in the page, or one that opens a new window); a click
// that a script makes is not one.
using NavigationPolicy = std::function<NavigationDecision(std::string_view uri, bool link_clicked)>;

struct WindowOptions {
  std::string label;
  std::string title;
  int width = 800, height = 600;      // inner size, logical pixels
  int min_width = 0, min_height = 0;  // logical pixels
  bool decorated = true;
  bool dark_theme = false;
  Rgb background;      // shown before the page paints
  std::string scheme;  // the page's custom scheme ("velmor")
  SchemeHandler scheme_handler;
  std::string message_handler_name;  // the script message handler with reply
  ScriptMessageHandler on_message;
  NavigationPolicy navigation_policy;  // every navigation is allowed when empty
  // The context menu keeps its editing items only (cut, copy, paste, select all, ...).
  bool editing_context_menu_only = false;
};

// What the window is now. Sizes and positions in logical pixels; `scale` turns them physical.
struct WindowGeometry {
  int width = 0, height = 0;
  int x = 0, y = 0;
  int scale = 1;
  bool visible = false, focused = false, maximized = false, minimized = false, fullscreen = false,
       decorated = false;
};

// A rectangle of the screen in logical pixels.
struct ScreenArea {
  int x = 0, y = 0;
  int width = 0, height = 0;

  bool operator==(const ScreenArea&) const = default;
};

// `shown` and `hidden`: the window was shown or hidden, by the program or the system.
enum class WindowEvent { close_requested, geometry_changed, shown, hidden };

class AppWindow {
 public:
  virtual ~AppWindow() = default;

  virtual const std::string& label() const = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void unminimize() = 0;
  virtual void focus() = 0;
  virtual void set_decorated(bool decorated) = 0;
  // False when the bytes are no image the toolkit can decode.
  virtual bool set_icon_png(std::span<const std::uint8_t> png) = 0;
  virtual void resize(int width, int height) = 0;  // logical pixels
  virtual void move(int x, int y) = 0;
  virtual void set_maximized(bool maximized) = 0;
  virtual void set_fullscreen(bool fullscreen) = 0;
  virtual void minimize() = 0;
  virtual void set_title(const std::string& title) = 0;
  // Starts a move of the window by the pointer, as a press on a title bar does.
  virtual void start_dragging() = 0;
  virtual WindowGeometry geometry() const = 0;
  virtual std::string title() const = 0;
  virtual std::string uri() const = 0;
  // Whether positions are the program's to set (not under Wayland).
  virtual bool positions_supported() const = 0;
  // The work area (the monitor less panels and docks) of the monitor at, or nearest to, the
  // point (logical pixels); none when the display has no monitor.
  virtual std::optional<ScreenArea> work_area_at(int x, int y) const = 0;

  // Loads `uri` in the web view, making the view (and its engine processes) first when the
  // window has none: a window is created without one.
  virtual void load_uri(const std::string& uri) = 0;
  // Whether the window holds a web view now.
  virtual bool has_page() const = 0;
  // Drops the web view and its engine processes; the window stays as it is. Until the next
  // `load_uri`, `uri()` is empty and scripts and snapshots fail.
  virtual void release_page() = 0;
  // Asks the window to close, as the system's close command does (the handlers may cancel).
  virtual void request_close() = 0;
  // Each handler is called for every window event. For `close_requested`, a handler that
  // returns true cancels the close.
  virtual void add_event_handler(std::function<bool(WindowEvent)> handler) = 0;
  // Runs `body` as the body of an async function in the page; `done` gets the value it
  // returned as JSON text ("null" for undefined), or the text of what it threw.
  virtual void run_script(std::string body, std::function<void(Result<std::string>)> done) = 0;
  // Writes a PNG of the web view's visible part.
  virtual void snapshot(std::filesystem::path png, std::function<void(Status<>)> done) = 0;
};

}  // namespace velmor::platform

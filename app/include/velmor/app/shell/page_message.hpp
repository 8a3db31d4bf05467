#pragma once
// The messages the page posts to the native channel (script message handler `velmor`):
//   {"kind":"invoke","cmd":NAME,"args":{...}}   a command call
//   {"kind":"window","action":A,"value":V}      an operation on the page's own window
// and the window operations the page may use. Reading a message checks its shape only; who sent
// it is page_origin's business.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "velmor/base/result.hpp"
#include "velmor/base/strict_json.hpp"

namespace velmor::app {

// The window operations open to the page. Everything else (show, hide, move, resize, focus...)
// is the native side's alone.
enum class WindowAction {
  close,  // the close handler: the window hides, the program stays in the tray
  minimize,
  maximize,
  toggle_maximize,
  is_fullscreen,
  set_fullscreen,  // value: bool
  set_title,       // value: string
  start_dragging,
};

struct InvokeMessage {
  std::string cmd;
  SecretJson args;  // always an object; its texts may be passwords, so they live in wiped memory
};

struct WindowMessage {
  WindowAction action;
  nlohmann::json value;
};

using PageMessage = std::variant<InvokeMessage, WindowMessage>;

// The text of a message that is not one of the two forms.
inline constexpr std::string_view kMalformedMessageText = "malformed message from the page";

// Reads a message, as parse_page_message_text reads it. An action outside the list answers
// "window action A is not allowed"; a missing or null `args` is an empty object; set_fullscreen
// needs a bool and set_title a string.
Result<PageMessage, std::string> read_page_message(const SecretJson& message);

// A message's text read into wiped memory (a command's arguments carry passwords and PINs), a
// repeated member keeping its last value; kMalformedMessageText when it is not one JSON value.
Result<SecretJson, std::string> parse_page_message_text(std::string_view text);

// "window action A is not allowed".
std::string window_action_refused_text(std::string_view action);

}  // namespace velmor::app

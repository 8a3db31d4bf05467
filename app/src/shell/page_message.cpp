/*
 * Turns the text of a page message into a typed invoke or window message, or into an error text
 * for the page. The text is parsed first, and the "kind" member then picks the reader. Each reader
 * checks the JSON types it relies on, so later code can use the values without testing them again.
 */
#include "velmor/app/shell/page_message.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace velmor::app {
namespace {

// The array size must equal the number of rows: a spare slot would hold an empty name and so
// accept the action "".
constexpr std::array<std::pair<std::string_view, WindowAction>, 8> kWindowActions = {{
    {"close", WindowAction::close},
    {"minimize", WindowAction::minimize},
    {"maximize", WindowAction::maximize},
    {"toggle_maximize", WindowAction::toggle_maximize},
    {"is_fullscreen", WindowAction::is_fullscreen},
    {"set_fullscreen", WindowAction::set_fullscreen},
    {"set_title", WindowAction::set_title},
    {"start_dragging", WindowAction::start_dragging},
}};

// The value must be a string, or get_ref throws, so callers test is_string first. The view points
// into the value and must not outlive it.
std::string_view text_of(const SecretJson& value) {
  const auto& text = value.get_ref<const SecretJson::string_t&>();
  return {text.data(), text.size()};
}

// Missing or null arguments become an empty object, so {"kind":"invoke","cmd":"x"} is accepted
// with {}. Arguments of another type, such as an array, are malformed.
Result<PageMessage, std::string> read_invoke(const SecretJson& message) {
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return err(std::string(kMalformedMessageText));
  InvokeMessage invoke{std::string(text_of(*cmd)), SecretJson::object()};
  auto args = message.find("args");
  if (args != message.end() && !args->is_null()) {
    if (!args->is_object()) return err(std::string(kMalformedMessageText));
    invoke.args = *args;
  }
  return PageMessage(std::move(invoke));
}

Result<PageMessage, std::string> read_window(const SecretJson& message) {
  auto action = message.find("action");
  if (action == message.end() || !action->is_string()) {
    return err(std::string(kMalformedMessageText));
  }
  const std::string_view name = text_of(*action);
  auto known = std::find_if(kWindowActions.begin(), kWindowActions.end(),
                            [&](const auto& entry) { return entry.first == name; });
  if (known == kWindowActions.end()) return err(window_action_refused_text(name));
  // The value starts as null, so a set_fullscreen or set_title without one fails the type checks
  // below.
  WindowMessage window{known->second, nullptr};
  auto value = message.find("value");
  if (value != message.end()) window.value = nlohmann::json(*value);
  // Only two actions have their value checked; for the others it is carried along whatever its
  // type.
  if (window.action == WindowAction::set_fullscreen && !window.value.is_boolean()) {
    return err(std::string("window action set_fullscreen needs true or false"));
  }
  if (window.action == WindowAction::set_title && !window.value.is_string()) {
    return err(std::string("window action set_title needs a text"));
  }
  return PageMessage(std::move(window));
}

}  // namespace

std::string window_action_refused_text(std::string_view action) {
  return "window action " + std::string(action) + " is not allowed";
}

Result<SecretJson, std::string> parse_page_message_text(std::string_view text) {
  auto parsed = parse_secret_json(text, "read page message");
  // The parser's own error is replaced by the fixed text, so its details do not reach the page.
  if (!parsed) return err(std::string(kMalformedMessageText));
  return std::move(*parsed);
}

Result<PageMessage, std::string> read_page_message(const SecretJson& message) {
  if (!message.is_object()) return err(std::string(kMalformedMessageText));
  auto kind = message.find("kind");
  if (kind == message.end() || !kind->is_string()) return err(std::string(kMalformedMessageText));
  if (text_of(*kind) == "invoke") return read_invoke(message);
  if (text_of(*kind) == "window") return read_window(message);
  return err(std::string(kMalformedMessageText));
}

}  // namespace velmor::app

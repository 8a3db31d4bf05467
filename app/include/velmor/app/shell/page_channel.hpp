#pragma once
// The page's side of the native channel as the program handles it: each message the main
// window's web view posts (script message handler `velmor`) is checked for its sender, read,
// and handed to the command dispatcher or to the window's operations; its reply is either the
// JSON text that the page's promise resolves to or the error text it rejects with.

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "velmor/app/shell/command_dispatcher.hpp"
#include "velmor/app/shell/page_message.hpp"
#include "velmor/base/result.hpp"

namespace velmor::app {

// The answer to one posted message: a JSON text, or an error text. Called once, on the main
// thread.
using PageReply = std::function<void(Result<std::string, std::string> answer)>;

// Runs one window operation on the page's own window; answers its JSON result (null, or a bool
// for is_fullscreen) or an error text. On the main thread.
using WindowOperation = std::function<Result<nlohmann::json, std::string>(const WindowMessage&)>;

class PageChannel {
 public:
  PageChannel(const CommandDispatcher& dispatcher, WindowOperation window_operation,
              std::string trusted_origin);

  // `message` is the posted value as JSON text; `view_label` and `document_uri` name the web
  // view that posted it and the document it showed at that moment.
  void on_message(std::string_view view_label, std::string_view document_uri,
                  std::string_view message, PageReply reply) const;

 private:
  const CommandDispatcher& dispatcher_;
  WindowOperation window_operation_;
  std::string trusted_origin_;
};

}  // namespace velmor::app

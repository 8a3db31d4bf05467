/*
 * Connects the page in the main window to the rest of the application. It serves the page's own
 * scheme, judges navigations, performs window operations and builds the handler for script
 * messages. That handler creates its dispatcher and channel on the first message and keeps them
 * for later ones. Work on the window from other places is posted to the desktop, and the window is
 * looked up by label each time because it may be gone.
 */
#include "velmor/app/shell/page_window.hpp"

#include <memory>
#include <optional>

#include "velmor/app/bridge/bridge_manager.hpp"
#include "velmor/app/export/save_export_file.hpp"
#include "velmor/app/shell/application.hpp"
#include "velmor/app/shell/command_dispatcher.hpp"
#include "velmor/app/shell/page_channel.hpp"
#include "velmor/app/shell/page_navigation.hpp"
#include "velmor/app/shell/page_origin.hpp"
#include "velmor/app/shell/page_serving.hpp"
#include "velmor/app/shell/shell_constants.hpp"
#include "velmor/app/shell/test_hooks.hpp"
#include "velmor/app/shell/web_view_event_sink.hpp"
#include "velmor/app/updater/secure_updater_state.hpp"
#include "velmor/core/net/whatwg_url.hpp"

namespace velmor::app {

platform::SchemeResponse serve_page_scheme(const PageAssetTable& table, std::string_view uri) {
  platform::SchemeResponse response;
  auto parsed = parse_whatwg_url(uri);
  // Only the host "app" without a port is served. Query and fragment play no part, since the asset
  // is chosen from the path alone.
  if (!parsed.ok() || parsed->scheme != shell_constants::kPageScheme || !parsed->host ||
      *parsed->host != "app" || parsed->port) {
    response.status = 404;
    return response;
  }
  std::string path;
  // The segments "assets" and "a.js" become "/assets/a.js".
  for (const auto& segment : parsed->path) path += "/" + segment;
  auto served = serve_page_request(table, path);
  // An unknown path is no error at this point, since serving falls back to the entry document; a
  // failure means the built-in assets are unusable.
  if (!served) {
    response.status = 500;
    response.content_type = "text/plain";
    response.body = served.error();
    return response;
  }
  response.content_type = std::move(served->content_type);
  response.body.assign(served->body.begin(), served->body.end());
  if (served->content_security_policy) {
    response.headers.emplace_back("Content-Security-Policy", *served->content_security_policy);
  }
  return response;
}

// The verdict is translated case by case, and refusal is also the result for a value outside the
// cases.
platform::NavigationDecision page_navigation_policy(std::string_view uri, bool link_clicked) {
  switch (main_frame_navigation(uri, trusted_page_origin(), link_clicked)) {
    case NavigationVerdict::allow:
      return platform::NavigationDecision::allow;
    case NavigationVerdict::open_externally:
      return platform::NavigationDecision::open_externally;
    case NavigationVerdict::refuse:
      break;
  }
  return platform::NavigationDecision::refuse;
}

// The message must come from read_page_message, which has checked the value's type; get would
// throw on a wrong one. Operations with nothing to report return null, so the page still gets an
// answer.
Result<nlohmann::json, std::string> run_window_operation(platform::AppWindow& window,
                                                         const WindowMessage& message) {
  switch (message.action) {
    case WindowAction::close:
      window.request_close();
      break;
    case WindowAction::minimize:
      window.minimize();
      break;
    case WindowAction::maximize:
      window.set_maximized(true);
      break;
    case WindowAction::toggle_maximize:
      // The new state is the opposite of what the window reports now, not of the last request.
      window.set_maximized(!window.geometry().maximized);
      break;
    case WindowAction::is_fullscreen:
      return nlohmann::json(window.geometry().fullscreen);
    case WindowAction::set_fullscreen:
      window.set_fullscreen(message.value.get<bool>());
      break;
    case WindowAction::set_title:
      window.set_title(message.value.get<std::string>());
      break;
    case WindowAction::start_dragging:
      window.start_dragging();
      break;
  }
  return nlohmann::json(nullptr);
}

namespace {

// What the channel needs once the application has run its setup.
struct OpenChannel {
  // Declared before the channel, which is built from a reference to it, so that it is destroyed
  // after the channel.
  std::optional<CommandDispatcher> dispatcher;
  std::optional<PageChannel> channel;
};

}  // namespace

// The event sink is registered right away, but the command context waits for the first message,
// when setup has run. The handler keeps a reference to the application, which must outlive it.
platform::ScriptMessageHandler open_page_channel(Application& app) {
  auto events = std::make_shared<WebViewEventSink>(app.desktop());
  if (auto* main = app.window(shell_constants::kMainWindowLabel)) events->add_view(*main);
  app.state().manage<WebViewEventSink>(events);
  auto open = std::make_shared<OpenChannel>();
  return [&app, events, open](std::string message, const platform::ScriptSender& sender,
                              platform::ScriptReply reply) {
    // Held through a shared pointer, so copies of the handler use one channel and the context is
    // built once.
    if (!open->channel) {
      auto context = std::make_shared<CommandContext>();
      context->bridge = app.state().try_get<BridgeManager>();
      context->events = events;
      context->updater = app.state().try_get<SecureUpdaterState>();
      context->restart_for_update = [&app] { app.restart(); };
      context->install_root = app.install_root();
      context->registry = &app.state();
      context->main_window_visible = [&app](bool visible) {
        // The lookup happens inside the posted task, because the window can disappear between the
        // request and its turn.
        app.desktop().post([&app, visible] {
          auto* main = app.window(shell_constants::kMainWindowLabel);
          if (main == nullptr) return;
          if (visible) {
            main->show();
            main->focus();
          } else {
            main->hide();
          }
        });
      };
      if (auto gateway = test_default_gateway())
        context->environment.default_gateway_url = *gateway;
      context->save_dialog.dialog = installed_export_save_dialog();
      context->save_dialog.main_thread = [&app](std::function<void()> fn) {
        app.desktop().post(std::move(fn));
      };
      open->dispatcher.emplace(
          app.runtime(), [&app](std::function<void()> fn) { app.desktop().post(std::move(fn)); },
          std::move(context));
      open->channel.emplace(
          *open->dispatcher,
          [&app](const WindowMessage& window_message) -> Result<nlohmann::json, std::string> {
            // Looked up for each operation, so a closed window gives the page an error instead of
            // a stale pointer.
            auto* main = app.window(shell_constants::kMainWindowLabel);
            if (main == nullptr) return err(std::string("the main window is gone"));
            return run_window_operation(*main, window_message);
          },
          std::string(trusted_page_origin()));
    }
    open->channel->on_message(sender.view_label, sender.document_uri, message,
                              [reply](Result<std::string, std::string> answer) { reply(answer); });
  };
}

}  // namespace velmor::app

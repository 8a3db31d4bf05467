#pragma once
// The main window's side of the page: its custom scheme served from the page's asset table, the
// navigation policy of its web view, and the window operations the page may run on it.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "velmor/app/shell/page_assets.hpp"
#include "velmor/app/shell/page_message.hpp"
#include "velmor/base/result.hpp"
#include "velmor/platform/app_window.hpp"

namespace velmor::app {

class Application;

// A request of the custom scheme (the whole URI): velmor://app/<path> gets the serving step's
// answer; another host, or a URI that does not parse, gets 404 with no body.
platform::SchemeResponse serve_page_scheme(const PageAssetTable& table, std::string_view uri);

// The main frame stays on the trusted origin; a clicked https link goes to the browser.
platform::NavigationDecision page_navigation_policy(std::string_view uri, bool link_clicked);

// Runs `message` on `window`: null for the operations, a bool for is_fullscreen. `close` asks
// the window to close, which its close handler turns into hiding it.
Result<nlohmann::json, std::string> run_window_operation(platform::AppWindow& window,
                                                         const WindowMessage& message);

// The command channel of the main window: the sender check, the dispatcher (on the application's
// run time, answering on the main thread) and the window operations on window `main`. Also
// registers the program's page-event sink (a WebViewEventSink that reaches the main window) in
// the application's state. The commands' context is made at the first message, after the setup
// hook has registered the managed state.
platform::ScriptMessageHandler open_page_channel(Application& app);

}  // namespace velmor::app

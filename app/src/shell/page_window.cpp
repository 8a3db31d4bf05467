#include "velmor/app/shell/page_window.hpp"

#include "velmor/app/shell/page_navigation.hpp"
#include "velmor/app/shell/page_origin.hpp"
#include "velmor/app/shell/page_serving.hpp"
#include "velmor/core/constants.hpp"
#include "velmor/core/net/whatwg_url.hpp"

namespace velmor::app {

platform::SchemeResponse serve_page_scheme(const PageAssetTable& table, std::string_view uri) {
  platform::SchemeResponse response;
  auto parsed = parse_whatwg_url(uri);
  if (!parsed.ok() || parsed->scheme != constants::kPageScheme || !parsed->host ||
      *parsed->host != "app" || parsed->port) {
    response.status = 404;
    return response;
  }
  std::string path;
  for (const auto& segment : parsed->path) path += "/" + segment;
  auto served = serve_page_request(table, path);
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

platform::NavigationDecision page_navigation_policy(std::string_view uri) {
  switch (main_frame_navigation(uri, trusted_page_origin())) {
    case NavigationVerdict::allow:
      return platform::NavigationDecision::allow;
    case NavigationVerdict::open_externally:
      return platform::NavigationDecision::open_externally;
    case NavigationVerdict::refuse:
      break;
  }
  return platform::NavigationDecision::refuse;
}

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

}  // namespace velmor::app

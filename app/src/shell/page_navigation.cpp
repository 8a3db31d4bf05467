/*
 * Decides where the main frame may go. Addresses of the trusted origin load in place, a clicked
 * https link to another origin is handed to the browser, and everything else is refused.
 */
#include "velmor/app/shell/page_navigation.hpp"

#include "velmor/app/shell/page_origin.hpp"
#include "velmor/core/net/whatwg_url.hpp"

namespace velmor::app {
namespace {

bool same_origin(std::string_view target_uri, std::string_view trusted_origin) {
  auto origin = uri_origin(target_uri);
  // An address without a usable origin matches nothing, so it is judged by the link rules.
  return origin && *origin == trusted_origin;
}

}  // namespace

NavigationVerdict main_frame_navigation(std::string_view target_uri,
                                        std::string_view trusted_origin, bool link_clicked) {
  if (same_origin(target_uri, trusted_origin)) return NavigationVerdict::allow;
  if (!link_clicked) return NavigationVerdict::refuse;
  // Only a well-formed https address goes to the browser.
  auto parsed = parse_whatwg_url(target_uri);
  if (parsed.ok() && parsed->scheme == "https" && parsed->host && !parsed->host->empty() &&
      parsed->username.empty() && parsed->password.empty()) {
    return NavigationVerdict::open_externally;
  }
  return NavigationVerdict::refuse;
}

}  // namespace velmor::app

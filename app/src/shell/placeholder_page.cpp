/*
 * Serves one fixed document that shows the application's name, and answers 404 for every other
 * address.
 */
#include "velmor/app/shell/placeholder_page.hpp"

#include "velmor/app/shell/shell_constants.hpp"

namespace velmor::app {

platform::SchemeResponse serve_placeholder_page(std::string_view uri) {
  platform::SchemeResponse response;
  // The whole address is compared, so even the entry address with a query added is not found.
  if (uri != shell_constants::kPageEntryUri) {
    response.status = 404;
    response.content_type = "text/plain";
    response.body = "not found";
    return response;
  }
  response.content_type = "text/html; charset=utf-8";
  response.headers.emplace_back("Content-Security-Policy",
                                std::string(shell_constants::kContentSecurityPolicy));
  // The styles sit inside the document, since a separate stylesheet address would get the 404
  // above.
  response.body =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Velmorix</title>"
      "<style>html,body{margin:0;height:100%;background:#0b0d10;color:#e6e8eb;"
      "font:16px system-ui,sans-serif}main{display:flex;height:100%;align-items:center;"
      "justify-content:center}h1{font-weight:600;letter-spacing:.04em}</style></head>"
      "<body><main><h1>Velmorix</h1></main></body></html>";
  return response;
}

}  // namespace velmor::app

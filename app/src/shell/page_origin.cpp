/*
 * Settles which origin the page is loaded from and whether a command comes from it. A development
 * server set at build time takes the place of the packaged page for both the start address and the
 * trusted origin. The sender check and that origin use the same uri_origin form, which makes plain
 * string comparison enough.
 */
#include "velmor/app/shell/page_origin.hpp"

#include "velmor/app/shell/shell_constants.hpp"
#include "velmor/core/net/whatwg_url.hpp"

#ifndef VELMOR_DEV_SERVER_URL
#define VELMOR_DEV_SERVER_URL ""
#endif

namespace velmor::app {
namespace {

// Checked when the build is configured: empty, or http://127.0.0.1:PORT or http://localhost:PORT.
constexpr std::string_view kDevServerUrl = VELMOR_DEV_SERVER_URL;

}  // namespace

std::optional<std::string_view> development_server_origin() {
  // Kept in a static because callers receive views into this string.
  static const std::optional<std::string> origin =
      kDevServerUrl.empty() ? std::nullopt : uri_origin(kDevServerUrl);
  if (!origin) return std::nullopt;
  return std::string_view(*origin);
}

std::string_view trusted_page_origin() {
  auto development = development_server_origin();
  return development ? *development : kPageOrigin;
}

std::string page_start_uri() {
  auto development = development_server_origin();
  return development ? std::string(*development) + "/"
                     : std::string(shell_constants::kPageEntryUri);
}

std::optional<std::string> uri_origin(std::string_view uri) {
  auto parsed = parse_whatwg_url(uri);
  if (!parsed.ok() || !parsed->host || parsed->host->empty()) return std::nullopt;
  if (!parsed->username.empty() || !parsed->password.empty()) return std::nullopt;
  std::string origin = parsed->scheme + "://" + *parsed->host;
  if (parsed->port) origin += ":" + std::to_string(*parsed->port);
  return origin;
}

// Both the view and the document must match. The two refusals share one text, so the answer does
// not tell which check failed.
Result<void, std::string> check_command_sender(std::string_view view_label,
                                               std::string_view document_uri,
                                               std::string_view trusted_origin) {
  if (view_label != shell_constants::kMainWindowLabel) return err(std::string(kSenderRefusedText));
  auto origin = uri_origin(document_uri);
  if (!origin || *origin != trusted_origin) return err(std::string(kSenderRefusedText));
  return {};
}

Result<void, std::string> check_command_sender(std::string_view view_label,
                                               std::string_view document_uri) {
  return check_command_sender(view_label, document_uri, trusted_page_origin());
}

}  // namespace velmor::app

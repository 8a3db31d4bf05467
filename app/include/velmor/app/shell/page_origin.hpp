#pragma once
// Where the page comes from, and which documents may use the native channel. The page has every
// command at its disposal, so only the main window's web view, while it shows a document of the
// page's own origin, may call commands and window operations; anything else the view might come
// to show (another origin, about:blank, a file) is refused.

#include <optional>
#include <string>
#include <string_view>

#include "velmor/base/result.hpp"

namespace velmor::app {

// The origin of shell_constants::kPageEntryUri.
inline constexpr std::string_view kPageOrigin = "velmor://app";
inline constexpr std::string_view kSenderRefusedText =
    "commands are accepted only from the Velmorix page";

// The development page server of this build (VELMOR_DEV_SERVER_URL): an http://127.0.0.1:PORT or
// http://localhost:PORT origin, or none in a normal build.
std::optional<std::string_view> development_server_origin();

// The origin whose documents may use the channel: the development server's in a development
// build, else the page's own.
std::string_view trusted_page_origin();

// The document the main window opens first.
std::string page_start_uri();

// "scheme://host[:port]" of an absolute URI, scheme and host lower-cased and a default port
// dropped; none for a URI without a host (about:blank, data:, a malformed text) or one that
// carries a user name or password.
std::optional<std::string> uri_origin(std::string_view uri);

// Whether the web view `view_label`, showing `document_uri`, may call commands: only `main`, and
// only on `trusted_origin`. The refusal is kSenderRefusedText.
Result<void, std::string> check_command_sender(std::string_view view_label,
                                               std::string_view document_uri,
                                               std::string_view trusted_origin);
Result<void, std::string> check_command_sender(std::string_view view_label,
                                               std::string_view document_uri);

}  // namespace velmor::app

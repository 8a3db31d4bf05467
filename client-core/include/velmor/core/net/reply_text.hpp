#pragma once
// The text of a reply body, as the bridge hands it on: always UTF-8, whatever the service sent.

#include <optional>
#include <string>
#include <string_view>

#include "velmor/base/secret.hpp"

namespace velmor {

// The `charset` parameter of a content type ("text/plain; charset=ISO-8859-1"), unquoted; none
// when there is none.
std::optional<std::string> content_type_charset(std::string_view content_type);

// `body` decoded from the charset that `content_type` names (UTF-8 when it names none, or one
// that the system's converter does not know) into UTF-8; every byte that cannot be decoded
// becomes U+FFFD. Never fails.
SecretString decode_reply_text(std::optional<std::string_view> content_type, std::string_view body);

}  // namespace velmor

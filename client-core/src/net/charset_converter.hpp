#pragma once
// Decoding a reply body from the charset it names, with the converter the system has.

#include <optional>
#include <string>
#include <string_view>

#include "velmor/base/secret.hpp"

namespace velmor {

// `body` decoded from `charset` into UTF-8, every byte that cannot be decoded (and a sequence cut
// off by the end) becoming U+FFFD; none when the converter does not know the charset.
std::optional<SecretString> convert_to_utf8(const std::string& charset, std::string_view body);

}  // namespace velmor

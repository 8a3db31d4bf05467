#pragma once
// Trimming by the Unicode White_Space property, for texts that users and peers type (gateway
// URLs, application names, checksums).

#include <string_view>

namespace velmor {

// `text` without its leading and trailing Unicode white space. Bytes that are not valid UTF-8
// are not white space and stop the trimming.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace velmor

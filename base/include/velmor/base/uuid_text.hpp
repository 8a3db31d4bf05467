#pragma once

#include <string_view>

namespace velmor {

// Whether `text` is a UUID in one of its usual text forms: 32 hexadecimal digits, the hyphenated
// 36-character form, that form in braces or behind `urn:uuid:`; digits of either case, any
// version.
[[nodiscard]] bool is_uuid_text(std::string_view text);

}  // namespace velmor

#pragma once
// Writing a JSON string into wiped memory: request bodies carry tokens, passwords, passphrases
// and PINs, which must leave no unwiped copy behind.

#include <string_view>

#include "velmor/base/secret.hpp"

namespace velmor {

// Appends `text` as a JSON string literal: `"` and `\` escaped, control characters as \u00XX,
// every other byte as it is.
void append_json_string(SecretString& out, std::string_view text);

}  // namespace velmor

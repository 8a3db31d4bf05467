#pragma once
// Writing JSON that carries a secret (a token, PIN, password or passphrase) straight into wiped
// memory, so that no unwiped copy is left behind. The text is the one the general JSON library
// writes for the same value: the short escapes for the common control characters, `\u00xx` for
// the others, everything else as it is, and each ill-formed UTF-8 sequence replaced by U+FFFD.

#include <initializer_list>
#include <string_view>
#include <utility>

#include "velmor/base/secret.hpp"

namespace velmor {

// Appends `text` as a JSON string literal.
void append_json_string(SecretString& out, std::string_view text);

// A compact JSON object of string members, in the order given.
SecretString secret_json_object(
    std::initializer_list<std::pair<std::string_view, std::string_view>> members);

}  // namespace velmor

#pragma once
// Writing JSON request bodies that carry secrets (passwords, tokens, envelopes) straight into
// wiped memory, so that no plain copy of the body is left behind.

#include <string_view>

#include "velmor/base/secret.hpp"

namespace velmor::app {

// Appends `text` as a JSON string (quoted and escaped; bytes that are not UTF-8 are replaced).
void append_json_string(SecretString& out, std::string_view text);

}  // namespace velmor::app

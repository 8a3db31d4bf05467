#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/base/secret.hpp"

namespace velmor {

// Whether `text` is well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The UTF-8 sequence that starts at `text[at]` (which must exist): `length` bytes, well formed or
// not. An ill-formed sequence is its maximal subpart, at least one byte, so that a decoder that
// replaces it with one U+FFFD goes on at the byte that broke it.
struct Utf8Sequence {
  std::size_t length;
  bool valid;
};
Utf8Sequence utf8_sequence_at(std::string_view text, std::size_t at);

// `text` with each ill-formed sequence (each maximal subpart) replaced by U+FFFD; valid text
// comes back unchanged.
std::string to_valid_utf8(std::string_view text);
// The same, appended to `out`, for texts that must live in wiped memory.
void append_valid_utf8(std::string_view text, SecretString& out);

// The number of Unicode scalar values of UTF-8 `text`: the bytes that do not continue a sequence.
std::size_t count_scalar_values(std::string_view text);

// The code points of well-formed UTF-8 `text`; none for text that is not (see is_valid_utf8).
std::optional<std::u32string> decode_utf8(std::string_view text);
// Appends the UTF-8 form of `code_point`, a Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace velmor

#pragma once
// The base64 forms the client uses, on libsodium's strict codec: padding must be exactly as the
// form says, and non-zero unused bits in the last character are rejected.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/secret.hpp"
#include "velmor/base/text_bytes.hpp"

namespace velmor {

enum class Base64Form {
  standard,             // `+` `/`, padding written and required (storage keys, record ciphertexts)
  url_safe,             // `-` `_`, no padding; `=` rejected (tokens, proofs, envelope fields)
  standard_no_padding,  // `+` `/`, no padding (the switchboard secret)
};

std::string base64_encode_string(Base64Form form, std::span<const std::uint8_t> bytes);
inline std::string base64_encode_string(Base64Form form, std::string_view bytes) {
  return base64_encode_string(form, text_bytes(bytes));
}
std::string base64url_encode(std::span<const std::uint8_t> bytes);
// The encoding of secret bytes, held in a wiped text.
SecretString base64_encode_secret(Base64Form form, std::span<const std::uint8_t> bytes);

// None when the text is not valid in that form.
std::optional<std::vector<std::uint8_t>> base64_decode_vec(Base64Form form, std::string_view text);
std::optional<SecretBytes> base64_decode_secret(Base64Form form, std::string_view text);

}  // namespace velmor

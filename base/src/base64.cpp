/*
 * Converts bytes to Base64 text and back through libsodium's codec. Two templates hold the logic,
 * and the public functions just pick the container: a plain string or vector, or a secret one that
 * wipes its buffer. Decoding is all or nothing, so malformed text gives no partial result.
 */
#include "velmor/base/base64.hpp"

#include <sodium.h>

namespace velmor {
namespace {

int variant(Base64Form form) {
  switch (form) {
    case Base64Form::standard:
      return sodium_base64_VARIANT_ORIGINAL;
    case Base64Form::url_safe:
      return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    case Base64Form::standard_no_padding:
      return sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  }
  return sodium_base64_VARIANT_ORIGINAL;
}

template <class Out>
Out encode_into(Base64Form form, std::span<const std::uint8_t> bytes) {
  const int v = variant(form);
  Out out;
  out.resize(sodium_base64_encoded_len(bytes.size(), v));
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), v);
  out.resize(out.size() - 1);  // the codec writes a terminator
  return out;
}

template <class Out>
std::optional<Out> decode_into(Base64Form form, std::string_view text) {
  Out out;
  // An upper bound, cut to the real length below. Up to three characters left over after the
  // groups of four yield at most two bytes: 7 characters give room for 6 bytes, and 5 are used.
  out.resize(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, the codec reports success even when it stops at a foreign character, so
  // `end` must also have reached the end of the text.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        variant(form)) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

}  // namespace

std::string base64_encode_string(Base64Form form, std::span<const std::uint8_t> bytes) {
  return encode_into<std::string>(form, bytes);
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return base64_encode_string(Base64Form::url_safe, bytes);
}

SecretString base64_encode_secret(Base64Form form, std::span<const std::uint8_t> bytes) {
  return encode_into<SecretString>(form, bytes);
}

std::optional<std::vector<std::uint8_t>> base64_decode_vec(Base64Form form, std::string_view text) {
  return decode_into<std::vector<std::uint8_t>>(form, text);
}

std::optional<SecretBytes> base64_decode_secret(Base64Form form, std::string_view text) {
  return decode_into<SecretBytes>(form, text);
}

}  // namespace velmor

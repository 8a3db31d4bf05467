// The overloads for text and the hex form, the same whichever library hashes.
#include "velmor/core/crypto/sha256.hpp"

#include "velmor/base/hex.hpp"
#include "velmor/base/text_bytes.hpp"

namespace velmor {

// The digest covers exactly the view's size() bytes, so embedded NULs count and no terminator is
// needed.
Sha256Digest sha256(std::string_view data) {
  return sha256(text_bytes(data));
}

std::string sha256_hex(std::span<const std::uint8_t> data) {
  return hex_lower(sha256(data));
}
std::string sha256_hex(std::string_view data) {
  return sha256_hex(text_bytes(data));
}

// The key length is fixed at 32 bytes here, while the HmacSha256 constructor takes a span of any
// length. The temporary lives until the full expression ends, and finish() returns the digest by
// value.
Sha256Digest hmac_sha256(std::span<const std::uint8_t, 32> key,
                         std::span<const std::uint8_t> data) {
  return HmacSha256(key).update(data).finish();
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t, 32> key, std::string_view data) {
  return hmac_sha256(key, text_bytes(data));
}

Sha256& Sha256::update(std::string_view data) {
  return update(text_bytes(data));
}

HmacSha256& HmacSha256::update(std::string_view data) {
  return update(text_bytes(data));
}

}  // namespace velmor

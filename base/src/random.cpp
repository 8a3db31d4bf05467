/*
 * Draws random bytes from libsodium for secrets and UUIDs, initialising the library first.
 */
#include "velmor/base/random.hpp"

#include <sodium.h>

#include "velmor/base/hex.hpp"
#include "velmor/base/sodium_ready.hpp"

namespace velmor {

void fill_random(std::span<std::uint8_t> out) {
  ensure_sodium_ready();
  randombytes_buf(out.data(), out.size());
}

SecretBytes random_secret(std::size_t size) {
  SecretBytes out(size);
  fill_random(out.span());
  return out;
}

std::string random_uuid_v4() {
  auto b = random_array<16>();
  // The high nibble becomes version 4 and, in byte 8, the top two bits become the variant 10: 0xAB
  // turns into 0x4B, and 0xFF into 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  const std::string h = hex_lower(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

}  // namespace velmor

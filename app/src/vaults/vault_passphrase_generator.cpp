/*
 * Makes a random passphrase of 64 lowercase hex digits from two version 4 UUIDs written without
 * hyphens.
 */
#include "velmor/app/vaults/vault_passphrase_generator.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>

#include "velmor/base/random.hpp"

namespace velmor::app {

SecretString generate_vault_passphrase() {
  constexpr std::size_t kUuidBytes = 16;
  constexpr std::size_t kUuidDigits = 2 * kUuidBytes;
  // Both texts and sodium_bin2hex's terminating zero.
  SecretBytes digits(2 * kUuidDigits + 1);
  char* out = reinterpret_cast<char*>(digits.data());
  for (std::size_t i = 0; i < 2; ++i) {
    SecretBytes uuid = random_secret(kUuidBytes);
    uuid.data()[6] = static_cast<std::uint8_t>((uuid.data()[6] & 0x0f) | 0x40);  // version 4
    uuid.data()[8] = static_cast<std::uint8_t>((uuid.data()[8] & 0x3f) | 0x80);  // RFC 4122 variant
    // The second pass starts at index 32, over the zero that ended the first text; its own zero
    // lands at index 64, the last of the 65 bytes.
    sodium_bin2hex(out + i * kUuidDigits, kUuidDigits + 1, uuid.data(), kUuidBytes);
  }
  return SecretString(out, 2 * kUuidDigits);
}

}  // namespace velmor::app

#pragma once
// HKDF-SHA256 (RFC 5869) through OpenSSL, as libsodium 1.0.18 has none; the Windows build, which
// carries no OpenSSL, computes it on libsodium's HMAC-SHA256.

#include <cstdint>
#include <span>

#include "velmor/base/secret.hpp"

namespace velmor {

// Extract-then-expand; `length` is at most 255 * 32. Cannot fail for valid lengths.
SecretBytes hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                        std::span<const std::uint8_t> info, std::size_t length);

}  // namespace velmor

#include <sodium.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>

#include "velmor/core/crypto/hkdf.hpp"

// The Windows build carries no OpenSSL, and libsodium 1.0.18 has no HKDF: RFC 5869 on libsodium's
// HMAC-SHA256.
namespace velmor {
namespace {

// Wipes an HMAC state and an intermediate key whatever way the derivation leaves.
struct Scratch {
  crypto_auth_hmacsha256_state state;
  std::uint8_t prk[crypto_auth_hmacsha256_BYTES];
  std::uint8_t block[crypto_auth_hmacsha256_BYTES];
  ~Scratch() { sodium_memzero(this, sizeof *this); }
};

}  // namespace

SecretBytes hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                        std::span<const std::uint8_t> info, std::size_t length) {
  assert(length > 0 && length <= 255 * 32);
  Scratch s;
  // Extract: PRK = HMAC(salt, IKM); an absent salt is a block of zeros as long as the hash.
  const std::uint8_t zeros[crypto_auth_hmacsha256_BYTES] = {};
  const bool no_salt = salt.empty();
  crypto_auth_hmacsha256_init(&s.state, no_salt ? zeros : salt.data(),
                              no_salt ? sizeof zeros : salt.size());
  crypto_auth_hmacsha256_update(&s.state, ikm.data(), ikm.size());
  crypto_auth_hmacsha256_final(&s.state, s.prk);

  // Expand: T(i) = HMAC(PRK, T(i-1) | info | i), the output their concatenation.
  SecretBytes out(length);
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < length; ++counter) {
    crypto_auth_hmacsha256_init(&s.state, s.prk, sizeof s.prk);
    if (counter > 1) crypto_auth_hmacsha256_update(&s.state, s.block, sizeof s.block);
    crypto_auth_hmacsha256_update(&s.state, info.data(), info.size());
    crypto_auth_hmacsha256_update(&s.state, &counter, 1);
    crypto_auth_hmacsha256_final(&s.state, s.block);
    const std::size_t take = std::min(sizeof s.block, length - done);
    std::copy_n(s.block, take, out.data() + done);
    done += take;
  }
  return out;
}

}  // namespace velmor

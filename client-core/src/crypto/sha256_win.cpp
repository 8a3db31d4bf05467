#include <sodium.h>

#include <cstdlib>

#include "velmor/core/crypto/sha256.hpp"

// The Windows build carries no OpenSSL: libsodium's SHA-256 and HMAC-SHA256 give the same digests.
namespace velmor {
namespace {}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest out{};
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

struct Sha256::State {
  crypto_hash_sha256_state hash;
  ~State() { sodium_memzero(&hash, sizeof hash); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  crypto_hash_sha256_init(&state_->hash);
}

Sha256::~Sha256() = default;

Sha256& Sha256::update(std::span<const std::uint8_t> data) {
  if (!data.empty()) crypto_hash_sha256_update(&state_->hash, data.data(), data.size());
  return *this;
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  crypto_hash_sha256_final(&state_->hash, out.data());
  return out;
}

// The keyed state is kept beside the running one, so that a restart copies it instead of setting
// the key up again.
struct HmacSha256::State {
  crypto_auth_hmacsha256_state keyed;
  crypto_auth_hmacsha256_state running;
  ~State() {
    sodium_memzero(&keyed, sizeof keyed);
    sodium_memzero(&running, sizeof running);
  }
};

HmacSha256::HmacSha256(std::span<const std::uint8_t> key) : state_(std::make_unique<State>()) {
  if (crypto_auth_hmacsha256_init(&state_->keyed, key.data(), key.size()) != 0) std::abort();
  state_->running = state_->keyed;
}

HmacSha256::~HmacSha256() = default;

HmacSha256& HmacSha256::update(std::span<const std::uint8_t> data) {
  if (!data.empty()) crypto_auth_hmacsha256_update(&state_->running, data.data(), data.size());
  return *this;
}

Sha256Digest HmacSha256::finish() {
  Sha256Digest out{};
  crypto_auth_hmacsha256_final(&state_->running, out.data());
  return out;
}

HmacSha256& HmacSha256::restart() {
  state_->running = state_->keyed;
  return *this;
}

}  // namespace velmor

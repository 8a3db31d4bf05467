/*
 * Computes SHA-256 and HMAC-SHA256 through OpenSSL's EVP interface, in one call or piece by piece.
 * Each incremental object owns one OpenSSL context inside its State: the constructor prepares it,
 * update() feeds it and finish() closes it. An HMAC object can then be used again through
 * restart(), which keeps the key. A failing OpenSSL call aborts the process, so callers get a
 * digest and never an error.
 */
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "velmor/core/crypto/sha256.hpp"

namespace velmor {
namespace {

[[noreturn]] void crypto_library_broken() {
  std::abort();
}

// Fetching an algorithm walks OpenSSL's provider tables, which costs more than hashing a short
// message; each fetched object is immutable and shared by every context, on every thread.
EVP_MD* sha256_algorithm() {
  // The static is initialised once, even when several threads arrive together, and is held until
  // the process ends.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) crypto_library_broken();
  return md;
}

EVP_MAC* hmac_algorithm() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) crypto_library_broken();
  return mac;
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest out{};
  unsigned int len = 0;
  // OpenSSL reports the length it wrote; anything but the full digest size aborts rather than
  // returning a partly filled array.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, sha256_algorithm(), nullptr) != 1 ||
      len != out.size()) {
    crypto_library_broken();
  }
  return out;
}

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  // Freeing a null context does nothing, so this also holds before the constructor body has set
  // it.
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    crypto_library_broken();
  }
}

Sha256::~Sha256() = default;

Sha256& Sha256::update(std::span<const std::uint8_t> data) {
  // An empty span may carry a null pointer; skipping it leaves the digest unchanged, as hashing
  // zero bytes would.
  if (!data.empty() && EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) {
    crypto_library_broken();
  }
  return *this;
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int size = 0;
  // Finalising ends the context's computation: no update() or second finish() may follow.
  if (EVP_DigestFinal_ex(state_->ctx, out.data(), &size) != 1 || size != out.size()) {
    crypto_library_broken();
  }
  return out;
}

struct HmacSha256::State {
  EVP_MAC_CTX* ctx = nullptr;
  ~State() { EVP_MAC_CTX_free(ctx); }
};

HmacSha256::HmacSha256(std::span<const std::uint8_t> key) : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MAC_CTX_new(hmac_algorithm());
  if (state_->ctx == nullptr) crypto_library_broken();
  // OSSL_PARAM takes a non-const char pointer, hence a local array instead of a literal. The
  // length 0 below makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(state_->ctx, key.data(), key.size(), params) != 1) crypto_library_broken();
}

HmacSha256::~HmacSha256() = default;

HmacSha256& HmacSha256::update(std::span<const std::uint8_t> data) {
  if (!data.empty() && EVP_MAC_update(state_->ctx, data.data(), data.size()) != 1) {
    crypto_library_broken();
  }
  return *this;
}

Sha256Digest HmacSha256::finish() {
  Sha256Digest out{};
  size_t len = 0;
  // The MAC call is told the room in `out`; after it, restart() must come before the next message.
  if (EVP_MAC_final(state_->ctx, out.data(), &len, out.size()) != 1 || len != out.size()) {
    crypto_library_broken();
  }
  return out;
}

HmacSha256& HmacSha256::restart() {
  // Without a key, OpenSSL starts over from the key state it already holds.
  if (EVP_MAC_init(state_->ctx, nullptr, 0, nullptr) != 1) crypto_library_broken();
  return *this;
}

}  // namespace velmor

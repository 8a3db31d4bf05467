/*
 * Encrypts local state with XChaCha20-Poly1305 under a key derived from the switchboard secret and
 * a label. An envelope is a version byte, the nonce, the ciphertext and the tag, in that order.
 * The trimmed label goes into both the key derivation and the associated data, so opening needs
 * the same secret and label as sealing.
 */
#include "velmor/core/crypto/local_state_envelope.hpp"

#include <sodium.h>

#include "velmor/base/random.hpp"
#include "velmor/base/sodium_ready.hpp"
#include "velmor/base/text_bytes.hpp"
#include "velmor/base/unicode_whitespace.hpp"
#include "velmor/core/constants.hpp"
#include "velmor/core/crypto/sha256.hpp"

namespace velmor {
namespace {

constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t kMaxLabelBytes = 64;

// Ties the header's minimum to this layout: 1 + 24 + 16 = 41 bytes, the size of an envelope with
// empty plaintext.
static_assert(kMinLocalStateEnvelopeBytes == 1 + kNonceBytes + kTagBytes);

}  // namespace

// Accepts a label of 1 to 64 ASCII bytes, counted after trimming. The key is an HMAC-SHA256 of
// prefix and label, so each label gets its own key from one secret.
Result<SecretBytes> local_state_key(std::span<const std::uint8_t, 32> switchboard_secret,
                                    std::string_view label) {
  const std::string_view trimmed = trim_unicode_whitespace(label);
  if (trimmed.empty() || trimmed.size() > kMaxLabelBytes) {
    return err(ClientError("invalid local state label"));
  }
  for (char ch : trimmed) {
    // Where char is signed, a byte such as 0xC3 is negative and would slip past the comparison
    // without the cast.
    if (static_cast<unsigned char>(ch) >= 0x80)
      return err(ClientError("invalid local state label"));
  }
  HmacSha256 mac(switchboard_secret);
  mac.update(constants::kLocalStateKeyPrefix).update(trimmed);
  Sha256Digest digest = mac.finish();
  SecretBytes key(digest.data(), digest.size());
  sodium_memzero(digest.data(), digest.size());
  return key;
}

Result<std::vector<std::uint8_t>> seal_local_state(
    std::span<const std::uint8_t, 32> switchboard_secret, std::span<const std::uint8_t> plaintext,
    std::string_view label) {
  ensure_sodium_ready();
  auto key = local_state_key(switchboard_secret, label);
  if (!key) return err(std::move(key).error());
  // The associated data must use the same trimmed form as the key, so that " state " and "state"
  // stay interchangeable.
  const std::string_view trimmed = trim_unicode_whitespace(label);

  // For 100 bytes of plaintext the envelope has 141: nonce at 1, ciphertext at 25, tag at 125.
  std::vector<std::uint8_t> envelope(kMinLocalStateEnvelopeBytes + plaintext.size());
  envelope[0] = kLocalStateEnvelopeVersion;
  std::uint8_t* nonce = envelope.data() + 1;
  fill_random({nonce, kNonceBytes});
  std::uint8_t* ciphertext = nonce + kNonceBytes;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
          ciphertext, ciphertext + plaintext.size(), nullptr, plaintext.data(), plaintext.size(),
          text_bytes(trimmed).data(), trimmed.size(), nullptr, nonce, key->data()) != 0) {
    return err(ClientError("encrypt local switchboard state"));
  }
  return envelope;
}

Result<SecretBytes> open_local_state(std::span<const std::uint8_t, 32> switchboard_secret,
                                     std::span<const std::uint8_t> envelope,
                                     std::string_view label) {
  ensure_sodium_ready();
  // The size test comes first: it guards the read of the version byte and keeps the length
  // subtraction below from wrapping.
  if (envelope.size() < kMinLocalStateEnvelopeBytes || envelope[0] != kLocalStateEnvelopeVersion) {
    return err(ClientError("unsupported local switchboard state envelope"));
  }
  auto key = local_state_key(switchboard_secret, label);
  if (!key) return err(std::move(key).error());
  const std::string_view trimmed = trim_unicode_whitespace(label);

  const std::uint8_t* nonce = envelope.data() + 1;
  const std::uint8_t* ciphertext = nonce + kNonceBytes;
  const std::size_t length = envelope.size() - kMinLocalStateEnvelopeBytes;
  const std::uint8_t* tag = ciphertext + length;
  SecretBytes plaintext(length);
  // libsodium checks the tag in constant time before it decrypts anything.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
          plaintext.data(), nullptr, ciphertext, length, tag, text_bytes(trimmed).data(),
          trimmed.size(), nonce, key->data()) != 0) {
    // A wrong secret, a wrong label and altered bytes all end here and cannot be told apart.
    return err(ClientError("authenticate local switchboard state"));
  }
  return plaintext;
}

}  // namespace velmor

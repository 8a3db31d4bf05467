#pragma once
// The passphrase envelope: a vault passphrase or account password sealed to the service's pinned
// X25519 key, so that only the service can open it, and bound to the account, the vault, the
// installation, the request it travels with and the moment it was made. Ephemeral-static X25519,
// HKDF-SHA256 and XChaCha20-Poly1305 with associated data.
//
// Text form, six fields joined by `.`:
//   vpe2 . vpk_<hex SHA-256 of the pinned key> . created . ephemeral key . nonce . ciphertext+tag
// (byte fields base64url without padding).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/core/session/core_error.hpp"

namespace velmor {

inline constexpr std::string_view kPassphraseEnvelopeVersion = "vpe2";
inline constexpr std::string_view kPassphraseKeyIdPrefix = "vpk_";
inline constexpr std::size_t kMaxEnvelopeSecretBytes = 4096;
inline constexpr std::size_t kMaxEnvelopeContextBytes = 1024;

// What the envelope is bound to. Each text is 1 to 1024 bytes.
struct PassphraseEnvelopeContext {
  std::string_view account;       // the account identity (`sub` of the access token)
  std::string_view vault;         // the vault id the secret belongs to, or "account"
  std::string_view installation;  // the install id
  std::string_view label;         // "<METHOD> <API path>", plus a step suffix where needed
  std::uint64_t created = 0;      // Unix seconds
};

// The six fields of an envelope text, for the side that opens it.
struct PassphraseEnvelope {
  std::string key_id;
  std::uint64_t created = 0;
  std::array<std::uint8_t, 32> ephemeral_public_key{};
  std::array<std::uint8_t, 24> nonce{};
  std::vector<std::uint8_t> ciphertext;  // the sealed secret followed by its 16-byte tag

  // Splits and decodes a text; fails with Validation "invalid passphrase envelope".
  static Result<PassphraseEnvelope, CoreError> parse(std::string_view text);
  std::string text() const;
};

// The built-in service key, white space trimmed, or "the Velmor server passphrase public key is
// not pinned in this client build" when the build left it empty.
Result<std::string> pinned_passphrase_public_key();

// Seals `secret` (1 to 4096 bytes) to `pinned_key` (base64url X25519 public key). Fresh
// randomness on every call.
Result<std::string, CoreError> seal_passphrase_envelope(std::span<const std::uint8_t> secret,
                                                        std::string_view pinned_key,
                                                        const PassphraseEnvelopeContext& context);
Result<std::string, CoreError> seal_passphrase_envelope(std::string_view secret,
                                                        std::string_view pinned_key,
                                                        const PassphraseEnvelopeContext& context);

// The associated data: the associated-data label, a zero byte, then as (32-bit big-endian
// length, bytes): account, vault, installation, label, "vpe2", `key_id`, created (8 bytes
// big-endian), the ephemeral key and the nonce.
Result<std::vector<std::uint8_t>, CoreError> passphrase_envelope_aad(
    const PassphraseEnvelopeContext& context, std::string_view key_id,
    std::span<const std::uint8_t, 32> ephemeral_public_key,
    std::span<const std::uint8_t, 24> nonce);

// `vpk_` followed by the lower-case hex SHA-256 of the 32 pinned key bytes.
std::string passphrase_key_id(std::span<const std::uint8_t, 32> pinned_key);

}  // namespace velmor

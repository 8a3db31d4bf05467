/*
 * Seals a passphrase to a pinned X25519 server key and converts the result to and from a dotted
 * text form. Sealing agrees on a shared secret with a one-time key pair, stretches it through HKDF
 * and encrypts with XChaCha20-Poly1305, with the context as associated data. Parsing checks only
 * the shape of the text: it decrypts nothing, so a parsed envelope is not yet authenticated.
 */
#include "velmor/core/crypto/passphrase_envelope.hpp"

#include <sodium.h>

#include "velmor/base/base64.hpp"
#include "velmor/base/random.hpp"
#include "velmor/base/sodium_ready.hpp"
#include "velmor/base/text_bytes.hpp"
#include "velmor/base/unicode_whitespace.hpp"
#include "velmor/core/build_keys.hpp"
#include "velmor/core/constants.hpp"
#include "velmor/core/crypto/hkdf.hpp"
#include "velmor/core/crypto/sha256.hpp"

namespace velmor {
namespace {

// Most significant byte first: 0x00000102 becomes 00 00 01 02.
void put_u32_be(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The length prefix fixes where each field ends, so "ab" followed by "c" cannot yield the same
// bytes as "a" followed by "bc".
void put_field(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  put_u32_be(out, static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

bool valid_context_text(std::string_view text) {
  return !text.empty() && text.size() <= kMaxEnvelopeContextBytes;
}

// Decimal without sign or leading zeros, within 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  // Twenty digits are the length of the largest 64-bit value. "0" passes but "007" does not, so a
  // number has one spelling and text() reproduces what was parsed.
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(ch - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161 the digit 5 still fits
    // and gives UINT64_MAX, while 6 lowers the limit to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// N comes from the target array, so its type sets the required length; on failure the array is
// left untouched.
template <std::size_t N>
bool decode_exact(std::string_view text, std::array<std::uint8_t, N>& out) {
  auto bytes = base64_decode_vec(Base64Form::url_safe, text);
  if (!bytes || bytes->size() != N) return false;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return true;
}

}  // namespace

std::string passphrase_key_id(std::span<const std::uint8_t, 32> pinned_key) {
  return std::string(kPassphraseKeyIdPrefix) + sha256_hex(pinned_key);
}

// Only an empty key is refused here; encoding and length are checked when an envelope is sealed.
Result<std::string> pinned_passphrase_public_key() {
  const auto text = trim_unicode_whitespace(built_in_passphrase_public_key());
  if (text.empty()) {
    return err(
        ClientError("the Velmor server passphrase public key is not pinned in this client build"));
  }
  return std::string(text);
}

// Builds the bytes that the tag covers besides the ciphertext. The opening side must produce them
// identically, so field order, prefixes and the zero byte after the label cannot change on one
// side alone.
Result<std::vector<std::uint8_t>, CoreError> passphrase_envelope_aad(
    const PassphraseEnvelopeContext& context, std::string_view key_id,
    std::span<const std::uint8_t, 32> ephemeral_public_key,
    std::span<const std::uint8_t, 24> nonce) {
  if (!valid_context_text(context.account) || !valid_context_text(context.vault) ||
      !valid_context_text(context.installation) || !valid_context_text(context.label)) {
    return err(CoreError::validation("invalid passphrase envelope context"));
  }
  // put_field narrows the size to 32 bits, so a longer id would get a false prefix.
  if (key_id.size() > UINT32_MAX) {
    return err(CoreError::validation("invalid passphrase envelope metadata"));
  }
  std::vector<std::uint8_t> aad;
  // Nine fields carry a four-byte prefix each. The sum only reserves space; an inexact figure
  // costs a reallocation and leaves the bytes unchanged.
  aad.reserve(constants::kPassphraseEnvelopeAdLabel.size() + 1 + 9 * 4 + context.account.size() +
              context.vault.size() + context.installation.size() + context.label.size() + 4 +
              key_id.size() + 8 + 32 + 24);
  const auto label = text_bytes(constants::kPassphraseEnvelopeAdLabel);
  aad.insert(aad.end(), label.begin(), label.end());
  aad.push_back(0x00);
  put_field(aad, text_bytes(context.account));
  put_field(aad, text_bytes(context.vault));
  put_field(aad, text_bytes(context.installation));
  put_field(aad, text_bytes(context.label));
  put_field(aad, text_bytes(kPassphraseEnvelopeVersion));
  put_field(aad, text_bytes(key_id));
  // The creation time is framed like the other fields: length 8, then the high and the low half.
  // 0x100000002 becomes 00000008 00000001 00000002.
  put_u32_be(aad, 8);
  put_u32_be(aad, static_cast<std::uint32_t>(context.created >> 32));
  put_u32_be(aad, static_cast<std::uint32_t>(context.created));
  put_field(aad, ephemeral_public_key);
  put_field(aad, nonce);
  return aad;
}

// The one-time secret is wiped on return and only its public half travels in the envelope, so the
// sender cannot reopen it later; that takes the private half of the pinned key.
Result<std::string, CoreError> seal_passphrase_envelope(std::span<const std::uint8_t> secret,
                                                        std::string_view pinned_key,
                                                        const PassphraseEnvelopeContext& context) {
  ensure_sodium_ready();
  // Every secret of this function lives in wiped memory, so each return path leaves none behind.
  SecretBytes ephemeral_secret = random_secret(crypto_scalarmult_SCALARBYTES);
  const auto nonce = random_array<crypto_aead_xchacha20poly1305_ietf_NPUBBYTES>();

  if (secret.empty() || secret.size() > kMaxEnvelopeSecretBytes) {
    return err(CoreError::validation("invalid vault passphrase length"));
  }

  const auto decoded = base64_decode_vec(Base64Form::url_safe, trim_unicode_whitespace(pinned_key));
  if (!decoded) {
    return err(CoreError::configuration("invalid pinned passphrase transport public key"));
  }
  // The copy below fills a fixed 32-byte array, so a longer key would run past its end.
  if (decoded->size() != crypto_scalarmult_BYTES) {
    return err(CoreError::configuration("pinned passphrase transport public key must be 32 bytes"));
  }
  std::array<std::uint8_t, 32> server_key{};
  std::copy(decoded->begin(), decoded->end(), server_key.begin());
  if (sodium_is_zero(server_key.data(), server_key.size())) {
    return err(CoreError::configuration("invalid pinned passphrase transport public key"));
  }

  std::array<std::uint8_t, 32> ephemeral_public{};
  crypto_scalarmult_base(ephemeral_public.data(), ephemeral_secret.data());
  SecretBytes shared(crypto_scalarmult_BYTES);
  // libsodium refuses an all-zero result (a pinned key of small order); the zero test is repeated
  // here in constant time so the check does not rest on that detail alone.
  const int agreed = crypto_scalarmult(shared.data(), ephemeral_secret.data(), server_key.data());
  if (agreed != 0 || sodium_is_zero(shared.data(), shared.size())) {
    return err(CoreError::authentication("invalid passphrase envelope"));
  }

  const std::string key_id = passphrase_key_id(server_key);
  // The key id and both public keys enter the derivation, which ties the encryption key to this
  // exact exchange and not just to the shared secret.
  std::vector<std::uint8_t> info;
  const auto key_label = text_bytes(constants::kPassphraseEnvelopeHkdfKeyLabel);
  info.insert(info.end(), key_label.begin(), key_label.end());
  info.insert(info.end(), key_id.begin(), key_id.end());
  info.insert(info.end(), ephemeral_public.begin(), ephemeral_public.end());
  info.insert(info.end(), server_key.begin(), server_key.end());
  const SecretBytes key =
      hkdf_sha256(shared.span(), text_bytes(constants::kPassphraseEnvelopeHkdfSaltLabel), info,
                  crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

  // An empty or oversized context field is first noticed here, before anything is encrypted.
  auto aad = passphrase_envelope_aad(context, key_id, ephemeral_public, nonce);
  if (!aad) return err(std::move(aad).error());

  // The combined mode appends the 16-byte tag, so a 20-byte secret needs 36 bytes.
  std::vector<std::uint8_t> ciphertext(secret.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(ciphertext.data(), &written, secret.data(),
                                                 secret.size(), aad->data(), aad->size(), nullptr,
                                                 nonce.data(), key.data()) != 0) {
    return err(CoreError::crypto("passphrase envelope encryption failed"));
  }
  ciphertext.resize(written);

  // Six fields joined by dots, in the order parse expects. The base64url alphabet has no dot, so
  // the binary fields cannot disturb the split.
  std::string text(kPassphraseEnvelopeVersion);
  text += '.';
  text += key_id;
  text += '.';
  text += std::to_string(context.created);
  text += '.';
  text += base64url_encode(ephemeral_public);
  text += '.';
  text += base64url_encode(nonce);
  text += '.';
  text += base64url_encode(ciphertext);
  return text;
}

Result<std::string, CoreError> seal_passphrase_envelope(std::string_view secret,
                                                        std::string_view pinned_key,
                                                        const PassphraseEnvelopeContext& context) {
  return seal_passphrase_envelope(text_bytes(secret), pinned_key, context);
}

// Every defect gives the same error, so the caller does not learn which field was at fault.
Result<PassphraseEnvelope, CoreError> PassphraseEnvelope::parse(std::string_view text) {
  auto invalid = [] { return err(CoreError::validation("invalid passphrase envelope")); };
  std::array<std::string_view, 6> fields;
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    // Tested before the store, so a seventh field is refused instead of being written past the
    // array.
    if (count == fields.size()) return invalid();
    // After the last dot the count is npos, which takes the rest of the text. A trailing dot
    // therefore makes one more, empty field.
    fields[count++] = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != fields.size() || fields[0] != kPassphraseEnvelopeVersion) return invalid();

  PassphraseEnvelope envelope;
  const std::string_view key_id = fields[1];
  // The size is compared first, so the prefix and exactly 64 digits are known to be there when
  // they are cut out below.
  if (key_id.size() != kPassphraseKeyIdPrefix.size() + 64 ||
      key_id.substr(0, kPassphraseKeyIdPrefix.size()) != kPassphraseKeyIdPrefix) {
    return invalid();
  }
  for (char ch : key_id.substr(kPassphraseKeyIdPrefix.size())) {
    // Upper-case digits are refused, which leaves one spelling per key id.
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return invalid();
  }
  envelope.key_id = std::string(key_id);
  const auto created = parse_decimal(fields[2]);
  if (!created) return invalid();
  envelope.created = *created;
  if (!decode_exact(fields[3], envelope.ephemeral_public_key)) return invalid();
  if (!decode_exact(fields[4], envelope.nonce)) return invalid();
  auto ciphertext = base64_decode_vec(Base64Form::url_safe, fields[5]);
  // Sealing refuses an empty secret, so a valid ciphertext has at least 17 bytes: one of content
  // and 16 of tag.
  if (!ciphertext || ciphertext->size() <= crypto_aead_xchacha20poly1305_ietf_ABYTES) {
    return invalid();
  }
  envelope.ciphertext = std::move(*ciphertext);
  return envelope;
}

// Must write the same layout as seal_passphrase_envelope, or parse would reject the result.
std::string PassphraseEnvelope::text() const {
  return std::string(kPassphraseEnvelopeVersion) + "." + key_id + "." + std::to_string(created) +
         "." + base64url_encode(ephemeral_public_key) + "." + base64url_encode(nonce) + "." +
         base64url_encode(ciphertext);
}

}  // namespace velmor

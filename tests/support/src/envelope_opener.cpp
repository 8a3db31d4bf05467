/*
 * Opens a passphrase envelope with the receiver's private key, so that tests can look at what was
 * sealed. The six dotted fields are split and checked, an X25519 agreement with the sender's
 * ephemeral key is turned into a cipher key by HKDF, and XChaCha20-Poly1305 decrypts the secret
 * while authenticating the expected account, vault, installation and label. The bytes of the key
 * info and of the associated data must match the sealing side exactly, in content and order.
 */
#include "velmor/testing/envelope_opener.hpp"

#include <sodium.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace velmor::testing {
namespace {

// The service's copies of the shared labels.
constexpr std::string_view kAdLabel = "velmor-passphrase-envelope-ad-v2";
constexpr std::string_view kSaltLabel = "velmor-passphrase-transport-hkdf-sha256-salt-v2";
constexpr std::string_view kKeyLabel = "velmor-passphrase-transport-hkdf-sha256-key-info-v2";

using Bytes = std::vector<std::uint8_t>;

// Decodes strictly: padding or any text left over gives nothing. The buffer has a little room to
// spare and is then cut to the decoded length: 43 characters get 35 bytes, of which 32 remain.
std::optional<Bytes> unbase64url(std::string_view text) {
  Bytes out(text.size() * 3 / 4 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

std::string hex(const std::uint8_t* p, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(kHex[p[i] >> 4]);
    s.push_back(kHex[p[i] & 15]);
  }
  return s;
}

void append(Bytes& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
}
void append(Bytes& out, const Bytes& b) {
  out.insert(out.end(), b.begin(), b.end());
}
// Four bytes, highest first: 32 becomes 00 00 00 20.
void append_len(Bytes& out, std::size_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(n >> shift));
}

// HKDF-SHA256 (RFC 5869) with the salt label, one block of output: libsodium's HMAC, the same
// on every system (the client's own HKDF is OpenSSL's on Linux and its own on Windows).
bool hkdf(const std::uint8_t* ikm, std::size_t ikm_len, const Bytes& info, std::uint8_t* out) {
  // Extract step: the salt is the HMAC key and the input key material is the message.
  std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES> prk{};
  crypto_auth_hmacsha256_state state;
  bool ok =
      crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(kSaltLabel.data()),
                                  kSaltLabel.size()) == 0 &&
      crypto_auth_hmacsha256_update(&state, ikm, ikm_len) == 0 &&
      crypto_auth_hmacsha256_final(&state, prk.data()) == 0;
  // Expand step, ended after block 1: the message is the info followed by the byte 1, and out must
  // have room for 32 bytes.
  const std::uint8_t counter = 1;
  ok = ok && crypto_auth_hmacsha256_init(&state, prk.data(), prk.size()) == 0 &&
       crypto_auth_hmacsha256_update(&state, info.data(), info.size()) == 0 &&
       crypto_auth_hmacsha256_update(&state, &counter, 1) == 0 &&
       crypto_auth_hmacsha256_final(&state, out) == 0;
  sodium_memzero(prk.data(), prk.size());
  sodium_memzero(&state, sizeof state);
  return ok;
}

}  // namespace

Result<OpenedPassphraseEnvelope, std::string> open_passphrase_envelope_for_tests(
    std::string_view envelope, const EnvelopeExpectation& expected,
    std::string_view private_key_b64) {
  std::vector<std::string_view> fields;
  // Empty fields count: "a..b" gives three, and a dot at the end adds an empty last one.
  for (std::size_t start = 0;;) {
    const auto dot = envelope.find('.', start);
    fields.push_back(envelope.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (fields.size() != 6) return err(std::string("envelope is not six fields"));
  if (fields[0] != "vpe2") return err(std::string("envelope version is not vpe2"));

  auto server_secret = unbase64url(private_key_b64);
  if (!server_secret || server_secret->size() != 32) return err(std::string("bad private key"));
  // The public key is worked out from the private one, so the envelope's key id is compared with
  // the key that will really open it.
  std::array<std::uint8_t, 32> server_public{};
  crypto_scalarmult_base(server_public.data(), server_secret->data());
  std::array<std::uint8_t, 32> key_digest{};
  crypto_hash_sha256(key_digest.data(), server_public.data(), server_public.size());
  const std::string key_id = "vpk_" + hex(key_digest.data(), key_digest.size());
  if (fields[1] != key_id) return err(std::string("key id does not match the private key"));

  std::uint64_t created = 0;
  if (fields[2].empty()) return err(std::string("created is not decimal"));
  for (char ch : fields[2]) {
    if (ch < '0' || ch > '9') return err(std::string("created is not decimal"));
    created = created * 10 + std::uint64_t(ch - '0');
  }
  auto ephemeral = unbase64url(fields[3]);
  auto nonce = unbase64url(fields[4]);
  auto ciphertext = unbase64url(fields[5]);
  if (!ephemeral || ephemeral->size() != 32) return err(std::string("bad ephemeral key"));
  if (!nonce || nonce->size() != 24) return err(std::string("bad nonce"));
  // The authentication tag alone takes 16 bytes, so an empty secret passes, and the subtraction
  // that sizes the secret below cannot wrap.
  if (!ciphertext || ciphertext->size() < 16) return err(std::string("bad ciphertext"));

  std::array<std::uint8_t, 32> shared{};
  // libsodium reports failure when the shared result is all zero, as a low-order ephemeral key
  // would make it.
  if (crypto_scalarmult(shared.data(), server_secret->data(), ephemeral->data()) != 0) {
    return err(std::string("key agreement failed"));
  }
  // Both public keys go into the info, which ties the derived key to this pair of sender and
  // receiver.
  Bytes info;
  append(info, kKeyLabel);
  append(info, key_id);
  append(info, *ephemeral);
  info.insert(info.end(), server_public.begin(), server_public.end());
  std::array<std::uint8_t, 32> key{};
  const bool derived = hkdf(shared.data(), shared.size(), info, key.data());
  sodium_memzero(shared.data(), shared.size());
  sodium_memzero(server_secret->data(), server_secret->size());
  if (!derived) return err(std::string("key derivation failed"));

  // Each value after the label has its length in front, so neighbouring texts cannot run together:
  // "ab", "c" and "a", "bc" give different bytes. The creation time goes in as eight bytes,
  // highest first, so 258 ends in 01 02.
  Bytes aad;
  append(aad, kAdLabel);
  aad.push_back(0);
  for (std::string_view text :
       {expected.account, expected.vault, expected.installation, expected.label,
        std::string_view("vpe2"), std::string_view(key_id)}) {
    append_len(aad, text.size());
    append(aad, text);
  }
  append_len(aad, 8);
  for (int shift = 56; shift >= 0; shift -= 8) aad.push_back(std::uint8_t(created >> shift));
  append_len(aad, 32);
  append(aad, *ephemeral);
  append_len(aad, 24);
  append(aad, *nonce);

  OpenedPassphraseEnvelope opened;
  opened.created = created;
  opened.secret.resize(ciphertext->size() - 16);
  unsigned long long length = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      opened.secret.data(), &length, nullptr, ciphertext->data(), ciphertext->size(), aad.data(),
      aad.size(), nonce->data(), key.data());
  // The key is wiped before the result is examined, so success and failure both clear it. A wrong
  // expectation and an altered ciphertext give the same error.
  sodium_memzero(key.data(), key.size());
  if (rc != 0) return err(std::string("envelope authentication failed"));
  return opened;
}

}  // namespace velmor::testing

/*
 * Checks minisign signatures against the updater's public key and builds the text that a release's
 * attestation signature covers. Key and signature both arrive as Base64 of a whole minisign text
 * file, so each is decoded to text first and then parsed line by line, where further Base64 holds
 * the raw bytes. An attestation goes from release_attestation_message through
 * verify_minisign_signature, which hashes it, into verify_minisign_prehash. A caller with data in
 * pieces can feed MinisignPrehash itself and pass the finished digest to that last step.
 */
#include "velmor/app/updater/release_signature.hpp"

#include <sodium.h>

#include <optional>
#include <vector>

#include "velmor/app/updater/updater_settings.hpp"
#include "velmor/base/base64.hpp"
#include "velmor/base/sodium_ready.hpp"
#include "velmor/base/unicode_whitespace.hpp"
#include "velmor/base/utf8.hpp"

namespace velmor::app {
namespace {

constexpr std::string_view kNoKeyText =
    "Secure updates are disabled because this app was not built with an updater public key.";
constexpr std::string_view kInvalidKeyText = "The configured updater public key is invalid.";
constexpr std::string_view kInvalidSignatureText = "The downloaded update signature is invalid.";

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// minisign's algorithm tags: "Ed" signs the message itself (legacy), "ED" its BLAKE2b-512.
constexpr std::string_view kLegacyAlgorithm = "Ed";
constexpr std::string_view kPrehashedAlgorithm = "ED";
// Both blobs start with a 2-byte algorithm tag and an 8-byte key id. With Ed25519's 32-byte key
// and 64-byte signature that makes 42 and 74 bytes, and the parsers below accept no other length.
constexpr std::size_t kKeyBlobBytes = 2 + 8 + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSignatureBlobBytes = 2 + 8 + crypto_sign_BYTES;

struct MinisignSignature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, crypto_sign_BYTES> global_signature{};
};

// The lines of a minisign text file without their line ends (LF or CRLF); one final line end
// is allowed, an empty line anywhere else is not.
std::vector<std::string_view> file_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. `a\nb\n` gives two lines, while `a\n\nb`
  // gives three with an empty one between; callers refuse the latter through their exact line
  // counts.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Without this stop, `npos + 1` would wrap to 0, remove nothing and loop forever on a last
    // line that has no line end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::optional<MinisignPublicKey> read_public_key_file(std::string_view text) {
  auto lines = file_lines(text);
  if (lines.size() != 2 || !starts_with(lines[0], kUntrustedPrefix)) return std::nullopt;
  auto blob = base64_decode_vec(Base64Form::standard, lines[1]);
  if (!blob || blob->size() != kKeyBlobBytes) return std::nullopt;
  // A key file carries the `Ed` tag even when its signatures are pre-hashed ones tagged `ED`, so
  // only that tag is accepted here.
  if (std::string_view(reinterpret_cast<const char*>(blob->data()), 2) != kLegacyAlgorithm) {
    return std::nullopt;
  }
  MinisignPublicKey key;
  std::copy_n(blob->begin() + 2, key.key_id.size(), key.key_id.begin());
  std::copy_n(blob->begin() + 10, key.key.size(), key.key.begin());
  return key;
}

std::optional<MinisignSignature> read_signature_file(std::string_view text) {
  auto lines = file_lines(text);
  if (lines.size() != 4 || !starts_with(lines[0], kUntrustedPrefix) ||
      !starts_with(lines[2], kTrustedPrefix)) {
    return std::nullopt;
  }
  auto blob = base64_decode_vec(Base64Form::standard, lines[1]);
  auto global = base64_decode_vec(Base64Form::standard, lines[3]);
  if (!blob || blob->size() != kSignatureBlobBytes || !global ||
      global->size() != crypto_sign_BYTES) {
    return std::nullopt;
  }
  const std::string_view algorithm(reinterpret_cast<const char*>(blob->data()), 2);
  // A legacy signature still parses, with `prehashed` false. It is refused later by
  // verifies_prehash, so it gives the failed-verification text and not the malformed-signature
  // one.
  if (algorithm != kPrehashedAlgorithm && algorithm != kLegacyAlgorithm) return std::nullopt;
  MinisignSignature sig;
  sig.prehashed = algorithm == kPrehashedAlgorithm;
  std::copy_n(blob->begin() + 2, sig.key_id.size(), sig.key_id.begin());
  std::copy_n(blob->begin() + 10, sig.signature.size(), sig.signature.begin());
  // Only the text after the prefix is kept, because the global signature covers the comment
  // without its prefix.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::copy(global->begin(), global->end(), sig.global_signature.begin());
  return sig;
}

// minisign's verification in its pre-hashed mode only: the key ids match, the signature covers
// the BLAKE2b-512 digest of the message, and the global signature covers the signature and the
// trusted comment.
bool verifies_prehash(const MinisignSignature& sig, const MinisignPublicKey& key,
                      std::span<const std::uint8_t, 64> digest) {
  ensure_sodium_ready();
  // A legacy signature covers the message itself, and only the digest is at hand here, so it
  // cannot be checked and is refused.
  if (!sig.prehashed || sig.key_id != key.key_id) return false;
  if (crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(),
                                  key.key.data()) != 0) {
    return false;
  }
  // The signed bytes are the 64 raw signature bytes followed directly by the comment; the tag and
  // key id are not among them. A change to the trusted comment alone therefore fails here.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  return crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                     key.key.data()) == 0;
}

}  // namespace

Result<std::string> updater_public_key() {
  return updater_public_key(configured_updater_public_key());
}

// Returns the trimmed text still in Base64, the form the verify functions take. Decoding it here
// only proves that the key can be parsed, so a malformed one is reported before any use.
Result<std::string> updater_public_key(std::string_view configured) {
  std::string_view key = trim_unicode_whitespace(configured);
  if (key.empty()) return err(std::string(kNoKeyText));
  auto decoded = decode_updater_public_key(key);
  if (!decoded) return err(std::move(decoded).error());
  return std::string(key);
}

Result<std::string> decode_configured_text(std::string_view text, std::string_view item_word) {
  auto bytes = base64_decode_vec(Base64Form::standard, text);
  if (!bytes) {
    return err("The configured updater " + std::string(item_word) + " is not valid Base64.");
  }
  std::string decoded(bytes->begin(), bytes->end());
  if (!is_valid_utf8(decoded)) {
    return err("The configured updater " + std::string(item_word) + " is not valid UTF-8.");
  }
  return decoded;
}

Result<MinisignPublicKey> decode_updater_public_key(std::string_view key_text) {
  auto text = decode_configured_text(key_text, "public key");
  if (!text) return err(std::move(text).error());
  auto key = read_public_key_file(*text);
  if (!key) return err(std::string(kInvalidKeyText));
  return *key;
}

Status<> verify_minisign_signature(std::span<const std::uint8_t> message,
                                   std::string_view signature_text,
                                   std::string_view public_key_text) {
  MinisignPrehash prehash;
  prehash.update(message);
  return verify_minisign_prehash(prehash.finish(), signature_text, public_key_text);
}

struct MinisignPrehash::State {
  crypto_generichash_state hash;
};

MinisignPrehash::MinisignPrehash() : state_(std::make_unique<State>()) {
  ensure_sodium_ready();
  static_assert(crypto_generichash_BYTES_MAX == 64);
  // No key is passed, as minisign uses plain BLAKE2b. The output length is part of the hash's
  // parameters, so init and final must both use 64; a shorter digest would not be a prefix of this
  // one.
  crypto_generichash_init(&state_->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
}

// Defaulted here, where State is complete, because destroying the unique_ptr needs the full type.
MinisignPrehash::~MinisignPrehash() = default;

MinisignPrehash& MinisignPrehash::update(std::span<const std::uint8_t> data) {
  crypto_generichash_update(&state_->hash, data.data(), data.size());
  return *this;
}

// Ends the hash. Nothing here starts the state again, so one object yields one digest and takes no
// data afterwards.
std::array<std::uint8_t, 64> MinisignPrehash::finish() {
  std::array<std::uint8_t, 64> digest{};
  crypto_generichash_final(&state_->hash, digest.data(), digest.size());
  return digest;
}

// minisign's verification in its pre-hashed mode only: the key ids match, the signature covers
// the BLAKE2b-512 digest of the message, and the global signature covers the signature and the
// trusted comment.
Status<> verify_minisign_prehash(std::span<const std::uint8_t, 64> digest,
                                 std::string_view signature_text,
                                 std::string_view public_key_text) {
  // The key is decoded before the signature, so when both are malformed the error speaks of the
  // key.
  auto key = decode_updater_public_key(public_key_text);
  if (!key) return err(std::move(key).error());
  auto text = decode_configured_text(signature_text, "signature");
  if (!text) return err(std::move(text).error());
  auto signature = read_signature_file(*text);
  if (!signature) return err(std::string(kInvalidSignatureText));
  if (!verifies_prehash(*signature, *key, digest)) {
    return err(std::string(kSignatureVerificationFailedText));
  }
  return {};
}

// The signature covers these exact bytes: field order, names and the line feed after each line,
// the last included, must match what was signed. Size and checksum come from the arguments, not
// from the record. A size of 1048576 gives the line `size_bytes=1048576`.
std::string release_attestation_message(const ActiveRelease& record, std::uint64_t size_bytes,
                                        std::string_view checksum) {
  std::string message;
  message += "schema=velmor.signed-release.v1\n";
  message += "channel=stable\n";
  message += "version=" + record.version + "\n";
  message += "updater_target=" + record.updater_target + "\n";
  message += "size_bytes=" + std::to_string(size_bytes) + "\n";
  message += "checksum_sha256=" + std::string(checksum) + "\n";
  message += std::string("allow_downgrade=") + (record.allow_downgrade ? "true" : "false") + "\n";
  return message;
}

Status<> verify_release_attestation(const ActiveRelease& record, std::uint64_t size_bytes,
                                    std::string_view checksum, std::string_view public_key_text) {
  const std::string message = release_attestation_message(record, size_bytes, checksum);
  // Any cause, a malformed key included, ends in the same refusal text; the detailed reason is
  // dropped.
  if (!verify_minisign_signature(message, record.release_attestation_signature, public_key_text)) {
    return err(std::string(kAttestationRefusedText));
  }
  return {};
}

}  // namespace velmor::app

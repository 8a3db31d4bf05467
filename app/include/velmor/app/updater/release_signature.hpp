#pragma once
// minisign verification of the two signatures of a release under the updater public key: the
// release attestation over the record's security-relevant fields, and the updater signature over
// the installer's bytes. Only minisign's pre-hashed kind of signature is accepted; the legacy kind,
// which signs the raw message, is refused even when it is cryptographically valid.
//
// Keys and signatures arrive as the standard Base64 of minisign's text files (two lines for a
// key, four for a signature).

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "velmor/app/updater/active_release.hpp"
#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/base/text_bytes.hpp"

namespace velmor::app {

inline constexpr std::string_view kSignatureVerificationFailedText =
    "The downloaded update failed mandatory signature verification.";
inline constexpr std::string_view kAttestationRefusedText =
    "The release attestation does not authorize this version, target, artifact, channel, and "
    "rollback intent.";

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The build's updater public key text, trimmed and proven decodable; the disabled text when the
// build has none. The second form judges `configured` in place of the build setting.
Result<std::string> updater_public_key();
Result<std::string> updater_public_key(std::string_view configured);

// Strict standard Base64 holding UTF-8; `item_word` ("public key" or "signature") names the
// item in the failure texts.
Result<std::string> decode_configured_text(std::string_view text, std::string_view item_word);
Result<MinisignPublicKey> decode_updater_public_key(std::string_view key_text);

Status<> verify_minisign_signature(std::span<const std::uint8_t> message,
                                   std::string_view signature_text,
                                   std::string_view public_key_text);
inline Status<> verify_minisign_signature(std::string_view message, std::string_view signature_text,
                                          std::string_view public_key_text) {
  return verify_minisign_signature(text_bytes(message), signature_text, public_key_text);
}

// The BLAKE2b-512 digest that minisign's pre-hashed signatures cover, fed piece by piece, so
// that a download is checked as its bytes arrive.
class MinisignPrehash {
 public:
  MinisignPrehash();
  ~MinisignPrehash();
  MinisignPrehash(const MinisignPrehash&) = delete;
  MinisignPrehash& operator=(const MinisignPrehash&) = delete;
  MinisignPrehash& update(std::span<const std::uint8_t> data);
  std::array<std::uint8_t, 64> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The signature check of a message given by its pre-hash digest.
Status<> verify_minisign_prehash(std::span<const std::uint8_t, 64> digest,
                                 std::string_view signature_text, std::string_view public_key_text);

// The seven `key=value` lines, each ended by a line feed, that the release attestation signs.
std::string release_attestation_message(const ActiveRelease& record, std::uint64_t size_bytes,
                                        std::string_view checksum);
// Any failure gives kAttestationRefusedText.
Status<> verify_release_attestation(const ActiveRelease& record, std::uint64_t size_bytes,
                                    std::string_view checksum, std::string_view public_key_text);

}  // namespace velmor::app

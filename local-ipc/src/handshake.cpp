/*
 * Turns the shared secret and both nonces into the handshake's proofs and the session key. The two
 * sides' proofs differ only by label, so the labels must stay distinct.
 */
#include "velmor/ipc/handshake.hpp"

#include <sodium.h>

#include "velmor/core/constants.hpp"
#include "velmor/core/crypto/hkdf.hpp"

namespace velmor::ipc {

Sha256Digest handshake_proof(std::span<const std::uint8_t, 32> secret, std::string_view label,
                             const Bytes32& server_nonce, const Bytes32& client_nonce) {
  // Low byte first on every machine, so both ends hash the same bytes.
  const std::uint8_t version[2] = {static_cast<std::uint8_t>(kProtocolVersion & 0xff),
                                   static_cast<std::uint8_t>(kProtocolVersion >> 8)};
  HmacSha256 mac(secret);
  mac.update(label).update(version).update(server_nonce).update(client_nonce);
  return mac.finish();
}

bool constant_time_eq32(std::span<const std::uint8_t, 32> a, std::span<const std::uint8_t, 32> b) {
  // Takes the same time wherever the first difference lies.
  return sodium_memcmp(a.data(), b.data(), 32) == 0;
}

SecretBytes derive_session_key(std::span<const std::uint8_t, 32> secret,
                               const Bytes32& server_nonce, const Bytes32& client_nonce) {
  const std::string_view label = constants::kHandshakeSessionKeyLabel;
  // Holds the label followed directly by the client nonce; the server nonce enters separately
  // below.
  SecretBytes info(label.size() + client_nonce.size());
  std::copy(label.begin(), label.end(), info.data());
  std::copy(client_nonce.begin(), client_nonce.end(), info.data() + label.size());
  return hkdf_sha256(secret, server_nonce, info.span(), 32);
}

}  // namespace velmor::ipc

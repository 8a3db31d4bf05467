#pragma once
// The proofs and the key derivation of the switchboard handshake: the server sends a fresh
// nonce, the adapter answers with its nonce and a proof of the secret, the server proves the
// secret in turn, and both derive the connection's session key.

#include <cstdint>
#include <span>
#include <string_view>

#include "velmor/base/secret.hpp"
#include "velmor/core/crypto/sha256.hpp"
#include "velmor/ipc/messages.hpp"

namespace velmor::ipc {

// HMAC-SHA256(secret, label || version 1 as u16 LE || server nonce || client nonce).
Sha256Digest handshake_proof(std::span<const std::uint8_t, 32> secret, std::string_view label,
                             const Bytes32& server_nonce, const Bytes32& client_nonce);

// Compares all 32 bytes whatever their contents, so the time taken says nothing about where
// two values differ.
[[nodiscard]] bool constant_time_eq32(std::span<const std::uint8_t, 32> a,
                                      std::span<const std::uint8_t, 32> b);

// HKDF-SHA256: salt the server nonce, key material the secret, info the session key label
// followed by the client nonce; 32 bytes.
SecretBytes derive_session_key(std::span<const std::uint8_t, 32> secret,
                               const Bytes32& server_nonce, const Bytes32& client_nonce);

}  // namespace velmor::ipc

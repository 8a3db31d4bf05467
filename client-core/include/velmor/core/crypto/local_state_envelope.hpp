#pragma once
// The local state envelope: the sealed form of the bridge's routing files. Its key is derived
// from the switchboard secret, which no file holds, so a file can be opened only on this account
// of this machine and any alteration is detected.
//
// Bytes: version 1, 24-byte nonce, XChaCha20-Poly1305 ciphertext, 16-byte tag; the associated
// data is the state label.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"

namespace velmor {

// The label of the routing files, the only state label in use.
inline constexpr std::string_view kRoutingStateLabel = "mcp-routing";
inline constexpr std::uint8_t kLocalStateEnvelopeVersion = 1;
// Version, nonce and tag: the size of an envelope around an empty state.
inline constexpr std::size_t kMinLocalStateEnvelopeBytes = 1 + 24 + 16;

// hmac_sha256(secret, local state key prefix + label), the label trimmed of white space and
// 1 to 64 ASCII bytes; else "invalid local state label".
Result<SecretBytes> local_state_key(std::span<const std::uint8_t, 32> switchboard_secret,
                                    std::string_view label);

// Seals `plaintext` under the label's key with a fresh nonce, the trimmed label as associated
// data. Fails with "invalid local state label" or "encrypt local switchboard state".
Result<std::vector<std::uint8_t>> seal_local_state(
    std::span<const std::uint8_t, 32> switchboard_secret, std::span<const std::uint8_t> plaintext,
    std::string_view label = kRoutingStateLabel);

// Opens a routing file's bytes: "unsupported local switchboard state envelope" for fewer than 41
// bytes or another version, "authenticate local switchboard state" when the tag does not match
// (another secret, another label, altered bytes). No plaintext is released on a mismatch.
Result<SecretBytes> open_local_state(std::span<const std::uint8_t, 32> switchboard_secret,
                                     std::span<const std::uint8_t> envelope,
                                     std::string_view label = kRoutingStateLabel);

}  // namespace velmor

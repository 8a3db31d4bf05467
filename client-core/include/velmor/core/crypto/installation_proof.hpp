#pragma once
// Installation proofs: four headers that tie one request's method, path, body and session family
// to the installation that signed in. The service rebuilds the signed message from the request
// and checks the signature with the public key it learned at sign-in.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/core/crypto/installation_identity.hpp"
#include "velmor/core/service/service_endpoints.hpp"

namespace velmor {

// The session family of requests sent before any session exists (availability check, sign-in,
// registration, PIN-based recovery).
inline constexpr std::string_view kUnboundSessionFamily = "unbound";

struct InstallationProof {
  std::string install_id;
  std::string timestamp;  // Unix seconds, decimal
  std::string nonce;      // 16 random bytes, base64url without padding (22 characters)
  std::string signature;  // 64 bytes, base64url without padding (86 characters)

  // (name, value) in the order the headers are sent.
  std::array<std::pair<std::string_view, std::string_view>, 4> headers() const {
    return {{{endpoints::kInstallIdHeader, install_id},
             {endpoints::kProofTimestampHeader, timestamp},
             {endpoints::kProofNonceHeader, nonce},
             {endpoints::kProofSignatureHeader, signature}}};
  }
};

// Signs one request. `session_family` is the `sid` claim of the token the caller names (the
// access token, or the refresh token for renewals), or kUnboundSessionFamily. Each call draws a
// new nonce. Fails with "system clock is before Unix epoch" or "installation key has been
// cleared".
Result<InstallationProof> sign_installation_proof(const InstallationKey& key,
                                                  std::string_view method, std::string_view path,
                                                  std::span<const std::uint8_t> body,
                                                  std::string_view session_family);
Result<InstallationProof> sign_installation_proof(const InstallationKey& key,
                                                  std::string_view method, std::string_view path,
                                                  std::string_view body,
                                                  std::string_view session_family);

// The signed message: eight lines joined by '\n' (none after the last): the proof label, the
// install id, the method upper-cased, the path, the timestamp, the nonce, the lower-case hex
// SHA-256 of the body and the session family. A verifier (the service) rebuilds it the same way.
std::string installation_proof_message(std::string_view install_id, std::string_view method,
                                       std::string_view path, std::string_view timestamp,
                                       std::string_view nonce, std::string_view body_sha256_hex,
                                       std::string_view session_family);

}  // namespace velmor

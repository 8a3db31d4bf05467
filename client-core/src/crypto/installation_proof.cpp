/*
 * Signs a request with the installation key, so that a receiver can tie the method, path, body and
 * session family to one installation and one moment. The proof carries the id, timestamp, nonce
 * and signature; the receiver has to rebuild the remaining message fields from the request itself.
 */
#include "velmor/core/crypto/installation_proof.hpp"

#include <chrono>

#include "velmor/base/base64.hpp"
#include "velmor/base/random.hpp"
#include "velmor/base/text_bytes.hpp"
#include "velmor/base/unix_time.hpp"
#include "velmor/core/constants.hpp"
#include "velmor/core/crypto/sha256.hpp"

namespace velmor {

// Eight fields joined by seven line feeds, with none at the end. Order and separators are part of
// what is signed, so a change here makes signatures fail at a verifier that uses the old layout.
std::string installation_proof_message(std::string_view install_id, std::string_view method,
                                       std::string_view path, std::string_view timestamp,
                                       std::string_view nonce, std::string_view body_sha256_hex,
                                       std::string_view session_family) {
  std::string message;
  message.reserve(constants::kInstallProofLabel.size() + install_id.size() + method.size() +
                  path.size() + timestamp.size() + nonce.size() + body_sha256_hex.size() +
                  session_family.size() + 7);
  message.append(constants::kInstallProofLabel).push_back('\n');
  message.append(install_id).push_back('\n');
  // "post" and "POST" give the same message; the path is taken as it stands.
  for (char ch : method) {
    message.push_back(ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch);
  }
  message.push_back('\n');
  message.append(path).push_back('\n');
  message.append(timestamp).push_back('\n');
  message.append(nonce).push_back('\n');
  message.append(body_sha256_hex).push_back('\n');
  // With an empty session family the message ends in the line feed after the body hash.
  message.append(session_family);
  return message;
}

Result<InstallationProof> sign_installation_proof(const InstallationKey& key,
                                                  std::string_view method, std::string_view path,
                                                  std::span<const std::uint8_t> body,
                                                  std::string_view session_family) {
  const auto seconds = unix_time_now();
  if (!seconds) return err(ClientError("system clock is before Unix epoch"));

  InstallationProof proof;
  proof.install_id = key.install_id();
  proof.timestamp = std::to_string(*seconds);
  // A fresh nonce keeps two proofs for the same request within one second distinct.
  proof.nonce = base64url_encode(random_array<16>());
  const std::string message =
      installation_proof_message(proof.install_id, method, path, proof.timestamp, proof.nonce,
                                 sha256_hex(body), session_family);

  // Fails once the key has been cleared, and that error is handed on unchanged.
  auto signature = key.sign(text_bytes(message));
  if (!signature) return err(std::move(signature).error());
  proof.signature = base64url_encode(*signature);
  return proof;
}

Result<InstallationProof> sign_installation_proof(const InstallationKey& key,
                                                  std::string_view method, std::string_view path,
                                                  std::string_view body,
                                                  std::string_view session_family) {
  return sign_installation_proof(key, method, path, text_bytes(body), session_family);
}

}  // namespace velmor

/*
 * Keeps an installation's Ed25519 signing key and the id computed from its public half. New and
 * stored keys both pass through make_installation_key, which expands a seed into the full signing
 * key. Signing and exporting take the lock shared while clearing takes it exclusively, so the key
 * cannot vanish in the middle of a signature.
 */
#include "velmor/core/crypto/installation_identity.hpp"

#include <sodium.h>

#include <mutex>

#include "velmor/base/base64.hpp"
#include "velmor/base/random.hpp"
#include "velmor/base/sodium_ready.hpp"
#include "velmor/core/crypto/sha256.hpp"

namespace velmor {
namespace {

constexpr std::string_view kInstallIdPrefix = "ins_";

Ed25519PublicKey public_half(const SecretBytes& signing_key) {
  ensure_sodium_ready();
  Ed25519PublicKey pk{};
  crypto_sign_ed25519_sk_to_pk(pk.data(), signing_key.data());
  return pk;
}

}  // namespace

// Members initialise in declaration order, so signing_key_ must be declared after the other two;
// otherwise public_half would read a moved-from buffer.
InstallationKey::InstallationKey(Passkey, SecretBytes signing_key)
    : install_id_(installation_id_for(public_half(signing_key))),
      public_key_(public_half(signing_key)),
      signing_key_(std::move(signing_key)) {}

// Waits for running signatures to finish. Afterwards sign and export_seed return an error, while
// the id and public key stay as they were.
void InstallationKey::clear() {
  std::unique_lock lock(lock_);
  signing_key_.clear();
}

bool InstallationKey::cleared() const {
  std::shared_lock lock(lock_);
  return signing_key_.empty();
}

Result<Ed25519Signature> InstallationKey::sign(std::span<const std::uint8_t> message) const {
  ensure_sodium_ready();
  std::shared_lock lock(lock_);
  if (signing_key_.empty()) return err(ClientError("installation key has been cleared"));
  Ed25519Signature signature{};
  crypto_sign_ed25519_detached(signature.data(), nullptr, message.data(), message.size(),
                               signing_key_.data());
  return signature;
}

// libsodium's secret key is the 32-byte seed followed by the public key, so the first half is
// enough for load_installation_key to rebuild the rest.
Result<SecretString> InstallationKey::export_seed() const {
  std::shared_lock lock(lock_);
  if (signing_key_.empty()) return err(ClientError("installation key has been cleared"));
  return base64_encode_secret(Base64Form::url_safe,
                              signing_key_.span().first(crypto_sign_ed25519_SEEDBYTES));
}

// The seed must hold 32 bytes; the length is not tested here, so load_installation_key checks it
// before calling.
std::shared_ptr<InstallationKey> make_installation_key(SecretBytes seed) {
  ensure_sodium_ready();
  Ed25519PublicKey pk{};
  SecretBytes signing_key(crypto_sign_ed25519_SECRETKEYBYTES);
  crypto_sign_ed25519_seed_keypair(pk.data(), signing_key.data(), seed.data());
  return std::make_shared<InstallationKey>(InstallationKey::Passkey(), std::move(signing_key));
}

std::shared_ptr<InstallationKey> generate_installation_key() {
  return make_installation_key(random_secret(crypto_sign_ed25519_SEEDBYTES));
}

std::string installation_id_for(std::span<const std::uint8_t, 32> public_key) {
  return std::string(kInstallIdPrefix) + sha256_hex(public_key);
}

Result<std::shared_ptr<InstallationKey>> load_installation_key(std::string_view install_id,
                                                               std::string_view private_key) {
  auto seed = base64_decode_secret(Base64Form::url_safe, private_key);
  if (!seed) return err(ClientError("stored installation private key is invalid"));
  if (seed->size() != crypto_sign_ed25519_SEEDBYTES) {
    return err(ClientError("stored installation private key has wrong length"));
  }
  auto key = make_installation_key(std::move(*seed));
  // The id is recomputed from the key, so a stored id paired with another installation's key is
  // refused.
  if (key->install_id() != install_id) {
    return err(ClientError("stored installation id does not match its private key"));
  }
  return key;
}

Result<SecretString> export_installation_private_key(const InstallationKey& key) {
  return key.export_seed();
}

}  // namespace velmor

#pragma once
// The installation identity: an Ed25519 key pair made at each sign-in. The service learns the
// public half at sign-in and from then on checks every request of that sign-in against it; the
// install id is the digest of the public key.
//
// A key is shared by reference counting (the bridge's session holds one while commands load
// their own). Its seed can be cleared once, when the bridge drops its session; the id and the
// public key stay readable afterwards, and a cleared key never signs again.

#include <array>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"
#include "velmor/platform/shared_mutex.hpp"

namespace velmor {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

class InstallationKey {
  // Only the factories below make keys, so a key's id always belongs to its seed.
  struct Passkey {
    explicit Passkey() = default;
  };
  friend std::shared_ptr<InstallationKey> make_installation_key(SecretBytes seed);

 public:
  InstallationKey(Passkey, SecretBytes signing_key);
  InstallationKey(const InstallationKey&) = delete;
  InstallationKey& operator=(const InstallationKey&) = delete;

  // `ins_` followed by the 64 lower-case hex digits of the SHA-256 of the public key.
  const std::string& install_id() const { return install_id_; }
  const Ed25519PublicKey& public_key() const { return public_key_; }

  // Wipes the seed; waits for signatures in progress. Signing and export fail afterwards.
  void clear();
  bool cleared() const;

  // Pure Ed25519 (RFC 8032) over `message`. Fails with "installation key has been cleared".
  Result<Ed25519Signature> sign(std::span<const std::uint8_t> message) const;
  // The 32-byte seed as base64url without padding (43 characters).
  Result<SecretString> export_seed() const;

 private:
  const std::string install_id_;
  const Ed25519PublicKey public_key_;
  mutable platform::SharedMutex lock_;
  SecretBytes
      signing_key_;  // libsodium's 64-byte form: seed followed by public key; empty once cleared
};

// Makes the key of a 32-byte seed (the factories' common step).
std::shared_ptr<InstallationKey> make_installation_key(SecretBytes seed);

// A fresh key from the system random source.
std::shared_ptr<InstallationKey> generate_installation_key();

// `ins_` followed by the lower-case hex SHA-256 of `public_key`.
std::string installation_id_for(std::span<const std::uint8_t, 32> public_key);

// Loads the stored form (`install_id` and `install_private_key` of the stored session). The seed
// must be base64url without padding, decode to 32 bytes, and its public key's id must equal
// `install_id` byte for byte.
Result<std::shared_ptr<InstallationKey>> load_installation_key(std::string_view install_id,
                                                               std::string_view private_key);

// The seed in its stored form, for a sign-in that stores its new key.
Result<SecretString> export_installation_private_key(const InstallationKey& key);

}  // namespace velmor

#pragma once
// Storage keys: one random 32-byte key per record label. The key lives in the credential store
// (service `velmor-client`, entry `<label>-storage-key-v2`, secret: standard base64 with
// padding) and is mirrored to the fallback key file `<label>-storage-key-fallback.key`, which is
// read whenever the store has no usable entry. A key held by the store always wins.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"

namespace velmor {

class StorageKey {
 public:
  static constexpr std::size_t kSize = 32;

  // 32 bytes from the system's random source.
  static StorageKey generate();
  // None unless `bytes` holds exactly 32 bytes.
  static std::optional<StorageKey> from_bytes(std::span<const std::uint8_t> bytes);

  std::span<const std::uint8_t, kSize> bytes() const {
    return std::span<const std::uint8_t, kSize>(bytes_.data(), kSize);
  }
  // Standard base64 with padding (44 characters).
  SecretString to_text() const;

 private:
  explicit StorageKey(SecretBytes bytes) : bytes_(std::move(bytes)) {}
  SecretBytes bytes_;
};

// `<label>-storage-key-v2`.
std::string storage_key_entry_name(std::string_view label);

enum class StorageKeyUse : unsigned char {
  existing,        // nothing is ever written; the result may be none
  create_missing,  // a missing key is made; the result is never none
};

// The label's key. A key made for `create_missing` is stored in the credential store and the
// fallback file, or in the fallback file alone when the store cannot take it.
Result<std::optional<StorageKey>> get_storage_key(std::string_view label, StorageKeyUse use);

// The trimmed text of the label's fallback key file; none when the file does not exist.
// Fails with "credential key read failed: {error}" (also for text that is not UTF-8).
Result<std::optional<SecretString>> read_fallback_key(std::string_view label);

// The credential store's secret text: standard base64 of exactly 32 bytes. Fails with
// "OS-protected credential key is invalid" or "OS-protected credential key has the wrong length".
Result<StorageKey> decode_storage_key(std::string_view text);

// A fallback key file's trimmed text: the protected form, or the plain base64 of the 32 key
// bytes that earlier versions wrote. Same failures as decode_storage_key.
Result<StorageKey> decode_fallback_key(std::string_view text);

// Writes the key, protected for the current user, to the label's fallback key file atomically.
Status<> write_fallback_key(std::string_view label, const StorageKey& key);

}  // namespace velmor

#pragma once
// The encrypted record envelope that every credential record file uses.
//
// The file holds an `EncryptedRecord` ({"version":2,"ciphertext_b64":...}); the ciphertext is
// nonce (12) || ChaCha20-Poly1305 ciphertext || tag (16) under the record label's storage key,
// with empty associated data; the plaintext is a `SecureRecord` ({"version":2,"payload":{...}}).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"
#include "velmor/base/strict_json.hpp"

namespace velmor {

inline constexpr std::uint32_t kRecordFormatVersion = 2;

struct EncryptedRecord {
  std::uint32_t version = kRecordFormatVersion;
  std::string ciphertext_b64;
};

// Sealed bytes: plaintext length + 28. Fails only for a plaintext beyond the cipher's limit.
Result<std::vector<std::uint8_t>> seal_record(std::span<const std::uint8_t> plaintext,
                                              std::span<const std::uint8_t, 32> key);
// Fails with "ciphertext too short" below 12 bytes, and "record authentication failed" for
// anything that does not verify under the key.
Result<SecretBytes> open_record(std::span<const std::uint8_t> sealed,
                                std::span<const std::uint8_t, 32> key);

// The JSON reader's error (step and byte position), or the member that is missing or mistyped.
Result<EncryptedRecord> read_encrypted_record(std::string_view text);
std::string encode_encrypted_record(const EncryptedRecord& record);

// Reads the `payload` of a loaded record into the caller's type; its error makes the load fail
// with "credential record is invalid or from an unsupported legacy format".
using RecordPayloadReader = std::function<Status<>(const SecretJson& payload)>;

// Loads the record of `label` at `path`. Returns false when there is no record (no file and no
// legacy entry). Never creates a storage key.
Result<bool> load_encrypted_record_payload(std::string_view label,
                                           const std::filesystem::path& path,
                                           const RecordPayloadReader& read_payload);

// A failed load, and whether the record can never be opened as it is: its storage key is gone,
// or the file is not a record this program sealed (not UTF-8, not an envelope, another version,
// failing authentication, an invalid payload). A store that did not answer, a locked keyring or
// a file that could not be read are not: the record may open later.
struct RecordLoadFailure {
  ClientError error;
  bool unopenable = false;
};
Result<bool, RecordLoadFailure> load_encrypted_record_payload_or_why(
    std::string_view label, const std::filesystem::path& path,
    const RecordPayloadReader& read_payload);

template <class T>
Result<std::optional<T>> load_encrypted_record(std::string_view label,
                                               const std::filesystem::path& path,
                                               Result<T> (*reader)(const SecretJson&)) {
  std::optional<T> record;
  auto loaded = load_encrypted_record_payload(label, path, [&](const SecretJson& payload) {
    auto read = reader(payload);
    if (!read) return Status<>(err(std::move(read).error()));
    record.emplace(std::move(*read));
    return Status<>();
  });
  if (!loaded) return err(std::move(loaded).error());
  return record;
}

// Seals `payload_json` (the record's compact JSON) under the label's storage key, creating the
// key when missing, writes the file atomically and then removes what earlier versions left for
// the label.
Status<> save_encrypted_record(std::string_view label, const std::filesystem::path& path,
                               const SecretString& payload_json);

// Deletes the label's legacy credential-store entry (failures ignored) and, for `default` and
// `remembered-account`, the legacy `.machine_pepper`.
Status<> remove_legacy_record(std::string_view label);

// Removes the legacy entry, the storage key (store entry and fallback key file) and the record
// file. Every step runs even when an earlier one found nothing.
Status<> delete_credential_record(std::string_view label, const std::filesystem::path& path);

void zeroize_key32(std::span<std::uint8_t, 32> key);

// The load failures that other readers of record files produce too.
ClientError credential_read_error(const std::error_code& ec);
ClientError credential_read_error(std::string_view io_text);
ClientError unsupported_legacy_record_error();
ClientError invalid_record_error();
ClientError obsolete_record_removal_error(std::string_view store_text);

}  // namespace velmor

/*
 * Keeps a credential record on disk as a small JSON envelope around encrypted text. Saving wraps
 * the payload with a version, seals it with the label's storage key, encodes it as base64 and
 * writes the file atomically; loading undoes these steps in reverse and hands the inner payload to
 * the caller's reader. The label picks the key and the path picks the file, so save, load and
 * delete must use the same pair. A load failure also says whether the record is beyond opening or
 * may still open later.
 */
#include "velmor/core/records/encrypted_record.hpp"

#include <sodium.h>

#include "file_attributes.hpp"
#include "record_json.hpp"
#include "velmor/base/base64.hpp"
#include "velmor/base/random.hpp"
#include "velmor/base/sodium_ready.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/core/constants.hpp"
#include "velmor/core/records/atomic_write.hpp"
#include "velmor/core/records/program_paths.hpp"
#include "velmor/core/records/storage_key.hpp"
#include "velmor/platform/credential_store.hpp"

namespace velmor {
namespace {

// A sealed record is nonce, ciphertext, tag, in that order, so even an empty plaintext takes 12 +
// 0 + 16 = 28 bytes.
constexpr std::size_t kNonceSize = crypto_aead_chacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagSize = crypto_aead_chacha20poly1305_ietf_ABYTES;
static_assert(kNonceSize == 12 && kTagSize == 16);

// The readers below address these names by position (0 for the version, 1 for the content), so
// reordering either list changes what is read.
constexpr std::string_view kEnvelopeFields[] = {"version", "ciphertext_b64"};
constexpr std::string_view kSecureRecordFields[] = {"version", "payload"};

// Removal of the pepper file is tied to these two labels; work on another label leaves that file
// alone.
bool uses_machine_pepper(std::string_view label) {
  return label == "default" || label == "remembered-account";
}

ClientError unsupported_version(std::uint32_t version) {
  return ClientError("credential record version " + std::to_string(version) + " is unsupported");
}

// No record file: an earlier version may have kept the whole record in the credential store
// under the bare label. Such an entry is removed and reported once; its secret is never used.
Result<bool> legacy_check(std::string_view label) {
  // A store that cannot be opened or read counts as "no record" here, so the caller sees false and
  // not an error.
  auto store = platform::system_credential_store();
  if (!store) return false;
  auto legacy = store->read(constants::kCredentialService, label);
  if (!legacy) return false;
  auto removed = store->remove(constants::kCredentialService, label);
  // When the entry cannot be removed, the pepper file stays as well, and the next load meets the
  // same entry and tries again.
  if (!removed) return err(obsolete_record_removal_error(removed.error().message));
  if (uses_machine_pepper(label)) VELMOR_RETURN_IF_ERROR(remove_legacy_machine_pepper());
  return err(ClientError("an obsolete credential record was removed; sign in again"));
}

}  // namespace

// Each call draws a new random nonce and stores it in front of the ciphertext, so sealing the same
// text twice gives different bytes and opening needs nothing but the key.
Result<std::vector<std::uint8_t>> seal_record(std::span<const std::uint8_t> plaintext,
                                              std::span<const std::uint8_t, 32> key) {
  ensure_sodium_ready();
  if (plaintext.size() > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX) {
    return err(ClientError("plaintext too long"));
  }
  // The buffer has its final size from the start: 100 bytes of plaintext give 128, with the nonce
  // at 0 to 11, the ciphertext at 12 to 111 and the tag at 112 to 127. The cipher fills all of the
  // rest, so `written` is not needed to trim the result.
  std::vector<std::uint8_t> sealed(kNonceSize + plaintext.size() + kTagSize);
  fill_random({sealed.data(), kNonceSize});
  unsigned long long written = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data() + kNonceSize, &written, plaintext.data(),
                                            plaintext.size(), nullptr, 0, nullptr, sealed.data(),
                                            key.data());
  return sealed;
}

Result<SecretBytes> open_record(std::span<const std::uint8_t> sealed,
                                std::span<const std::uint8_t, 32> key) {
  ensure_sodium_ready();
  // The two length checks keep the arithmetic below in range: `subspan` needs at least 12 bytes,
  // and `body.size() - kTagSize` would wrap for a body under 16. An input of 20 bytes passes the
  // first check, leaves a body of 8 and fails the second.
  if (sealed.size() < kNonceSize) return err(ClientError("ciphertext too short"));
  const auto body = sealed.subspan(kNonceSize);
  if (body.size() < kTagSize) return err(ClientError("record authentication failed"));
  SecretBytes plaintext(body.size() - kTagSize);
  unsigned long long length = 0;
  // A wrong key and altered bytes fail alike at the tag check, and the plaintext buffer is then
  // dropped without reaching the caller.
  if (crypto_aead_chacha20poly1305_ietf_decrypt(plaintext.data(), &length, nullptr, body.data(),
                                                body.size(), nullptr, 0, sealed.data(),
                                                key.data()) != 0) {
    return err(ClientError("record authentication failed"));
  }
  return plaintext;
}

// Reads just the outer envelope. The version is returned unchecked, so that the caller can name an
// unsupported number in its error.
Result<EncryptedRecord> read_encrypted_record(std::string_view text) {
  auto json = parse_strict_secret_json(text, "read credential record");
  if (!json) return err(std::move(json).error());
  auto fields = record_json::Fields::open(*json, kEnvelopeFields);
  if (!fields) return err(std::move(fields).error());
  auto version = fields->u32(0);
  if (!version) return err(std::move(version).error());
  auto ciphertext = fields->text(1);
  if (!ciphertext) return err(std::move(ciphertext).error());
  return EncryptedRecord{*version, std::string(ciphertext->view())};
}

// The ordered JSON type keeps the members in the order of `kEnvelopeFields`.
std::string encode_encrypted_record(const EncryptedRecord& record) {
  nlohmann::ordered_json json;
  json["version"] = record.version;
  json["ciphertext_b64"] = record.ciphertext_b64;
  return json.dump();
}

// Returns true once the reader has accepted the payload, and false when there is neither a record
// file nor an old store entry. The flag in a failure separates a record that cannot be opened as
// it stands from a problem that may pass.
Result<bool, RecordLoadFailure> load_encrypted_record_payload_or_why(
    std::string_view label, const std::filesystem::path& path,
    const RecordPayloadReader& read_payload) {
  // A record that is there but can never be opened as it is: its key is gone or it is damaged.
  auto unopenable = [](ClientError error) {
    return err(RecordLoadFailure{std::move(error), true});
  };
  auto for_now = [](ClientError error) { return err(RecordLoadFailure{std::move(error), false}); };
  if (!attributes_readable(path)) {
    auto legacy = legacy_check(label);
    if (!legacy) return for_now(std::move(legacy).error());
    return *legacy;
  }

  auto content = read_whole_file(path);
  // The file exists but could not be read, which says nothing about its content, so the failure is
  // not marked as final.
  if (!content) return for_now(credential_read_error(content.error()));
  if (!is_valid_utf8(content->view())) return unopenable(credential_read_error(kNotUtf8Text));

  auto envelope = read_encrypted_record(content->view());
  if (!envelope) {
    return unopenable(
        std::move(envelope).error().context(unsupported_legacy_record_error().message()));
  }
  // Checked before decoding and key lookup, so a record of another format is reported by its
  // version and not as damaged.
  if (envelope->version != kRecordFormatVersion) {
    return unopenable(unsupported_version(envelope->version));
  }
  auto sealed = base64_decode_vec(Base64Form::standard, envelope->ciphertext_b64);
  if (!sealed) return unopenable(ClientError("credential record encoding is invalid"));

  // Loading must not create a key, since a new one could not open this record. A lookup error,
  // such as a failed store read, may pass; an empty result means that no key was found, and the
  // record is then given up.
  auto key = get_storage_key(label, StorageKeyUse::existing);
  if (!key) return for_now(std::move(key).error());
  if (!*key) {
    return unopenable(
        ClientError("credential storage key is missing; clear the session and sign in again"));
  }
  auto plaintext = open_record(*sealed, (*key)->bytes());
  if (!plaintext) {
    return unopenable(
        std::move(plaintext).error().context("credential record authentication failed"));
  }
  // This is a view into `plaintext`, which must stay alive until parsing is done.
  const std::string_view plain_text(reinterpret_cast<const char*>(plaintext->data()),
                                    plaintext->size());
  if (!is_valid_utf8(plain_text)) {
    return unopenable(ClientError("credential record plaintext is invalid"));
  }

  // Failures inside the decrypted text get this shared context, which sets them apart from
  // envelope failures.
  auto invalid = [&](ClientError cause) {
    return unopenable(std::move(cause).context(invalid_record_error().message()));
  };
  auto secure = parse_strict_secret_json(plain_text, "read credential record payload");
  if (!secure) return invalid(std::move(secure).error());
  auto fields = record_json::Fields::open(*secure, kSecureRecordFields);
  if (!fields) return invalid(std::move(fields).error());
  auto version = fields->u32(0);
  if (!version) return invalid(std::move(version).error());
  // A null pointer means that the member is absent; a payload that is JSON null is still passed to
  // the reader.
  const SecretJson* payload = fields->find(1);
  if (payload == nullptr) return invalid(ClientError("record member `payload` is missing"));
  // The reader runs before the inner version is compared, so anything it has kept counts only if
  // this function then returns true.
  auto read = read_payload(*payload);
  if (!read) return invalid(std::move(read).error());
  if (*version != kRecordFormatVersion) return unopenable(unsupported_version(*version));
  return true;
}

// For callers that don't need to know whether the failure is final: the flag is dropped and the
// error kept.
Result<bool> load_encrypted_record_payload(std::string_view label,
                                           const std::filesystem::path& path,
                                           const RecordPayloadReader& read_payload) {
  auto loaded = load_encrypted_record_payload_or_why(label, path, read_payload);
  if (!loaded) return err(std::move(loaded).error().error);
  return *loaded;
}

Status<> save_encrypted_record(std::string_view label, const std::filesystem::path& path,
                               const SecretString& payload_json) {
  // The payload is spliced in as text, so it must already be one complete JSON value: {"a":1}
  // becomes {"version":2,"payload":{"a":1}}. The literal 2 has to agree with
  // `kRecordFormatVersion`, which the loader compares it with.
  SecretString secure("{\"version\":2,\"payload\":");
  secure.append(payload_json.view());
  secure.push_back('}');

  // A first save creates the key here. It is stored before anything is sealed with it, so a
  // written record does not depend on a key that exists only in memory.
  auto key = get_storage_key(label, StorageKeyUse::create_missing);
  if (!key) return err(std::move(key).error());
  if (!*key) return err(ClientError("OS credential store did not return a storage key"));
  auto sealed = seal_record(secure.bytes(), (*key)->bytes());
  if (!sealed) return err(std::move(sealed).error().context("credential encryption failed"));

  const EncryptedRecord envelope{kRecordFormatVersion,
                                 base64_encode_string(Base64Form::standard, *sealed)};
  // The old entry goes only after the new file is in place, so a failed write leaves it untouched.
  // An error from the cleanup is returned although the new record is already saved.
  VELMOR_RETURN_IF_ERROR(write_file_atomically(path, encode_encrypted_record(envelope)));
  return remove_legacy_record(label);
}

// The result of the store removal is ignored, as there may be no entry at all; only a failed
// pepper removal is reported.
Status<> remove_legacy_record(std::string_view label) {
  if (auto store = platform::system_credential_store()) {
    (void)store->remove(constants::kCredentialService, label);
  }
  if (uses_machine_pepper(label)) return remove_legacy_machine_pepper();
  return {};
}

// Removes the old entry, both copies of the key and then the record file. Failures on the store
// and the key file are ignored, so the caller hears only about the record file and the pepper.
Status<> delete_credential_record(std::string_view label, const std::filesystem::path& path) {
  if (auto store = platform::system_credential_store()) {
    (void)store->remove(constants::kCredentialService, label);
    (void)store->remove(constants::kCredentialService, storage_key_entry_name(label));
  }
  if (auto key_file = fallback_key_path(label); key_file && attributes_readable(*key_file)) {
    std::error_code ignored;
    std::filesystem::remove(*key_file, ignored);
  }
  if (attributes_readable(path)) {
    std::error_code ec;
    // `remove` returns false without an error when the file has vanished since the check, and that
    // counts as success.
    if (!std::filesystem::remove(path, ec) && ec) {
      return err(ClientError(ErrorSource::io, ec.value(), ec.message()));
    }
  }
  if (uses_machine_pepper(label)) return remove_legacy_machine_pepper();
  return {};
}

void zeroize_key32(std::span<std::uint8_t, 32> key) {
  // Unlike a plain memset, this call is not optimised away when the buffer is not read again.
  sodium_memzero(key.data(), key.size());
}

ClientError credential_read_error(const std::error_code& ec) {
  return ClientError::io("credential record read failed", ec);
}

ClientError credential_read_error(std::string_view io_text) {
  return ClientError("credential record read failed: " + std::string(io_text));
}

// Marks a bad envelope; the nearly identical text of `invalid_record_error` marks a bad decrypted
// payload, so the wording shows how far a load got.
ClientError unsupported_legacy_record_error() {
  return ClientError("credential record is invalid or an unsupported legacy format");
}

ClientError invalid_record_error() {
  return ClientError("credential record is invalid or from an unsupported legacy format");
}

ClientError obsolete_record_removal_error(std::string_view store_text) {
  return ClientError("obsolete credential record removal failed: " + std::string(store_text));
}

}  // namespace velmor

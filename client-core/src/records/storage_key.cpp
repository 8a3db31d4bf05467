/*
 * Supplies the key that seals a label's records, from the OS credential store if it has one and
 * otherwise from a fallback file. `get_storage_key` asks the store first and generates a key only
 * when its caller allows it. The store holds the key as plain base64, while the file written here
 * holds it protected for the current user and then encoded. An empty result means that no key was
 * found; an error means that looking it up or saving it failed.
 */
#include "velmor/core/records/storage_key.hpp"

#include "file_attributes.hpp"
#include "velmor/base/base64.hpp"
#include "velmor/base/random.hpp"
#include "velmor/base/unicode_whitespace.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/core/constants.hpp"
#include "velmor/core/records/atomic_write.hpp"
#include "velmor/core/records/program_paths.hpp"
#include "velmor/platform/credential_store.hpp"
#include "velmor/platform/data_protection.hpp"

namespace velmor {
namespace {

using platform::CredentialStoreFailure;

ClientError invalid_key() {
  return ClientError("OS-protected credential key is invalid");
}
ClientError wrong_length() {
  return ClientError("OS-protected credential key has the wrong length");
}

// The fallback file as the only source: used when the store cannot be used at all, and when it
// has no entry and nothing may be created.
Result<std::optional<StorageKey>> key_from_fallback(std::string_view label, bool create,
                                                    bool store_failed) {
  auto text = read_fallback_key(label);
  if (!text) return err(std::move(text).error());
  // A file that is present but can't be decoded is an error even when creation is allowed: a new
  // key in its place could not open records sealed with the old one.
  if (*text) {
    auto key = decode_fallback_key((*text)->view());
    if (!key) return err(std::move(key).error());
    return std::optional<StorageKey>(std::move(*key));
  }
  if (create) {
    StorageKey key = StorageKey::generate();
    // The key is handed out only after it has been written, so that nothing gets sealed with a key
    // that cannot be found again.
    VELMOR_RETURN_IF_ERROR(write_fallback_key(label, key));
    return std::optional<StorageKey>(std::move(key));
  }
  // After a failed store read the key may still exist in the store, so the answer is an error and
  // not "no key", which the record loader treats as final.
  if (store_failed) return err(ClientError("OS credential store read failed for this session"));
  return std::optional<StorageKey>();
}

}  // namespace

StorageKey StorageKey::generate() {
  return StorageKey(random_secret(kSize));
}

// Any length other than `kSize` gives an empty result, which the decoders below report as a wrong
// length.
std::optional<StorageKey> StorageKey::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kSize) return std::nullopt;
  return StorageKey(SecretBytes(bytes));
}

SecretString StorageKey::to_text() const {
  return base64_encode_secret(Base64Form::standard, bytes_.span());
}

// The suffix keeps the key apart from an old record stored under the bare label: "default" becomes
// "default-storage-key-v2".
std::string storage_key_entry_name(std::string_view label) {
  std::string name(label);
  name += "-storage-key-v2";
  return name;
}

Result<std::optional<StorageKey>> get_storage_key(std::string_view label, StorageKeyUse use) {
  const bool create = use == StorageKeyUse::create_missing;
  auto store = platform::system_credential_store();
  // Without a store the file is the only place for the key, for creating as well as for reading.
  if (!store) return key_from_fallback(label, create, /*store_failed=*/false);

  const std::string entry = storage_key_entry_name(label);
  auto secret = store->read(constants::kCredentialService, entry);
  if (secret) {
    // The store's key wins even over a valid fallback file.
    auto key = decode_storage_key(secret->view());
    // A store entry that does not decode ends the search: the file is not tried and the entry is
    // not overwritten.
    if (!key) return err(std::move(key).error());
    return std::optional<StorageKey>(std::move(*key));
  }
  // Only `missing` shows that the store has no entry. After any other failure one may be there, so
  // this path does not write to the store.
  if (secret.error().kind != CredentialStoreFailure::missing) {
    return key_from_fallback(label, create, /*store_failed=*/true);
  }
  // The store works but has no entry; a key from a time when the store could not be used may still
  // be in the file.
  if (!create) return key_from_fallback(label, false, /*store_failed=*/false);

  StorageKey key = StorageKey::generate();
  const SecretString text = key.to_text();
  auto written = store->write(constants::kCredentialService, entry, text.view());
  if (written) {
    // The mirror is a convenience for when the store later becomes unusable; the key itself is
    // safely stored already.
    (void)write_fallback_key(label, key);
    return std::optional<StorageKey>(std::move(key));
  }
  // The store refused the key, so this file would be its only copy. Its failure therefore matters,
  // unlike that of the mirror above, and the error carries both causes.
  auto fallback = write_fallback_key(label, key);
  if (!fallback) {
    std::string message = "OS credential store write failed: ";
    message += written.error().message;
    message += " (file fallback also failed: ";
    message += fallback.error().message();
    message += ")";
    return err(std::move(fallback).error().context(std::move(message)));
  }
  return std::optional<StorageKey>(std::move(key));
}

// An absent file gives an empty result, while a file that exists but can't be read or is not UTF-8
// gives an error. The text is trimmed, so a line break at its end does not reach the base64
// decoder.
Result<std::optional<SecretString>> read_fallback_key(std::string_view label) {
  auto path = fallback_key_path(label);
  if (!path) return err(std::move(path).error());
  if (!attributes_readable(*path)) return std::optional<SecretString>();
  auto content = read_whole_file(*path);
  if (!content) return err(ClientError::io("credential key read failed", content.error()));
  if (!is_valid_utf8(content->view())) {
    return err(ClientError(std::string("credential key read failed: ") + kNotUtf8Text));
  }
  return std::optional<SecretString>(SecretString(trim_unicode_whitespace(content->view())));
}

Result<StorageKey> decode_storage_key(std::string_view text) {
  auto bytes = base64_decode_secret(Base64Form::standard, text);
  if (!bytes) return err(invalid_key());
  auto key = StorageKey::from_bytes(bytes->span());
  if (!key) return err(wrong_length());
  return std::move(*key);
}

// The decoded length tells the two accepted forms apart: exactly `kSize` bytes are the key itself,
// and any other length is taken as a protected blob to be unwrapped first. This relies on a
// protected blob not being `kSize` bytes long.
Result<StorageKey> decode_fallback_key(std::string_view text) {
  auto bytes = base64_decode_secret(Base64Form::standard, text);
  if (!bytes) return err(invalid_key());
  // The length has just been compared, so `from_bytes` cannot return an empty result here.
  if (bytes->size() == StorageKey::kSize) return std::move(*StorageKey::from_bytes(bytes->span()));
  auto plain = platform::unprotect_for_current_user(bytes->span());
  if (!plain) return err(invalid_key());
  auto key = StorageKey::from_bytes(plain->span());
  if (!key) return err(wrong_length());
  return std::move(*key);
}

// Protects first and encodes second, the reverse of what `decode_fallback_key` does. The atomic
// write means that a failure part way does not leave a half-written key in place of an earlier
// one.
Status<> write_fallback_key(std::string_view label, const StorageKey& key) {
  auto path = fallback_key_path(label);
  if (!path) return err(std::move(path).error());
  const auto blob = platform::protect_for_current_user(key.bytes());
  if (!blob) {
    return err(
        ClientError("credential key write failed: the key could not be protected for this user"));
  }
  const SecretString text = base64_encode_secret(Base64Form::standard, blob->span());
  return write_file_atomically(*path, text.view(), kKeyWriteTexts);
}

}  // namespace velmor

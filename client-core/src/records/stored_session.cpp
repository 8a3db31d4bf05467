/*
 * Loads, saves and retires the encrypted sign-in record, with a marker file beside it deciding
 * whether that record counts at all. Both loaders that return an optional test the marker before
 * they touch the record, so its presence alone means signed out, whatever the record holds.
 * Sign-out puts the marker in place first, then copies the vault state out of the record and
 * deletes it. Saving likewise writes the vault state ahead of the record, so a failure there
 * leaves the old record as it was.
 */
#include "velmor/core/records/stored_session.hpp"

#include "file_attributes.hpp"
#include "velmor/core/records/account_vault_state.hpp"
#include "velmor/core/records/atomic_write.hpp"
#include "velmor/core/records/encrypted_record.hpp"
#include "velmor/core/records/program_paths.hpp"
#include "velmor/core/records/record_file.hpp"

namespace velmor {
namespace {

constexpr RecordFile<StoredCredentials> kStoredCredentialsFile{
    kStoredCredentialsLabel, kStoredCredentialsFileName, &read_stored_credentials,
    &encode_stored_credentials};

}  // namespace

Result<std::filesystem::path> signed_out_marker_path() {
  auto path = kStoredCredentialsFile.path();
  if (!path) return err(std::move(path).error());
  return std::filesystem::path(*path).replace_extension("signed-out");
}

Result<std::optional<StoredCredentials>> load_stored_credentials() {
  auto marker = signed_out_marker_path();
  if (!marker) return err(std::move(marker).error());
  if (attributes_readable(*marker)) return std::optional<StoredCredentials>();
  auto record = kStoredCredentialsFile.load();
  if (!record) return err(std::move(record).error());
  if (*record) normalize_gateway_url((*record)->gateway_url);
  return std::move(*record);
}

Result<StoredCredentials> load_signed_in_credentials(std::string_view signed_out_text) {
  auto loaded = load_stored_credentials();
  if (!loaded) return err(std::move(loaded).error());
  if (!loaded->has_value()) return err(std::string(signed_out_text));
  return std::move(**loaded);
}

// Differs from load_stored_credentials in one case: a record reported as unopenable gives an empty
// result instead of an error, so the caller can go on to replace it. Other failures are still
// returned as errors.
Result<std::optional<StoredCredentials>> load_stored_credentials_to_replace() {
  auto marker = signed_out_marker_path();
  if (!marker) return err(std::move(marker).error());
  if (attributes_readable(*marker)) return std::optional<StoredCredentials>();
  auto path = kStoredCredentialsFile.path();
  if (!path) return err(std::move(path).error());
  std::optional<StoredCredentials> record;
  auto loaded = load_encrypted_record_payload_or_why(
      kStoredCredentialsLabel, *path, [&](const SecretJson& payload) {
        auto read = read_stored_credentials(payload);
        if (!read) return Status<>(err(std::move(read).error()));
        record.emplace(std::move(*read));
        return Status<>();
      });
  if (!loaded) {
    if (loaded.error().unopenable) return std::optional<StoredCredentials>();
    return err(std::move(loaded).error().error);
  }
  if (record) normalize_gateway_url(record->gateway_url);
  return record;
}

Status<> save_stored_credentials(const StoredCredentials& record) {
  VELMOR_RETURN_IF_ERROR(save_account_vault_state(record));
  return kStoredCredentialsFile.save(record);
}

Status<> mark_signed_out() {
  // Read before the marker is written, because load_stored_credentials returns empty once the
  // marker exists and the vault state could then no longer be copied out. A failed read is held
  // back until the marker is in place.
  auto loaded = load_stored_credentials();
  auto marker = signed_out_marker_path();
  if (!marker) return err(std::move(marker).error());
  VELMOR_RETURN_IF_ERROR(write_file_atomically(*marker, std::string_view("signed-out")));
  // From here on every reader sees the user signed out; what follows only cleans up.
  if (!loaded) return err(std::move(loaded).error());
  if (*loaded) {
    auto saved = save_account_vault_state(**loaded);
    loaded->reset();
    // Returning here keeps the credential record on disk, since its vault state has not been saved
    // elsewhere.
    if (!saved) return saved;
  }
  auto path = credentials_path();
  if (!path) return err(std::move(path).error());
  return delete_credential_record(kStoredCredentialsLabel, *path);
}

}  // namespace velmor

#include "velmor/core/records/stored_session.hpp"

#include "file_attributes.hpp"
#include "velmor/core/records/account_vault_state.hpp"
#include "velmor/core/records/atomic_write.hpp"
#include "velmor/core/records/encrypted_record.hpp"
#include "velmor/core/records/program_paths.hpp"

namespace velmor {

Result<std::filesystem::path> signed_out_marker_path() {
  auto path = credentials_path();
  if (!path) return err(std::move(path).error());
  return std::filesystem::path(*path).replace_extension("signed-out");
}

Result<std::optional<StoredCredentials>> load_stored_credentials() {
  auto path = credentials_path();
  if (!path) return err(std::move(path).error());
  if (attributes_readable(std::filesystem::path(*path).replace_extension("signed-out"))) {
    return std::optional<StoredCredentials>();
  }
  auto record = load_encrypted_record(kStoredCredentialsLabel, *path, &read_stored_credentials);
  if (!record) return err(std::move(record).error());
  if (*record) normalize_gateway_url((*record)->gateway_url);
  return std::move(*record);
}

Status<> save_stored_credentials(const StoredCredentials& record) {
  VELMOR_RETURN_IF_ERROR(save_account_vault_state(record));
  auto path = credentials_path();
  if (!path) return err(std::move(path).error());
  auto json = encode_stored_credentials(record);
  if (!json) return err(std::move(json).error());
  return save_encrypted_record(kStoredCredentialsLabel, *path, *json);
}

Status<> mark_signed_out() {
  auto loaded = load_stored_credentials();
  auto marker = signed_out_marker_path();
  if (!marker) return err(std::move(marker).error());
  VELMOR_RETURN_IF_ERROR(write_file_atomically(*marker, std::string_view("signed-out")));
  // From here on every reader sees the user signed out; what follows only cleans up.
  if (!loaded) return err(std::move(loaded).error());
  if (*loaded) {
    auto saved = save_account_vault_state(**loaded);
    loaded->reset();
    if (!saved) return saved;
  }
  auto path = credentials_path();
  if (!path) return err(std::move(path).error());
  return delete_credential_record(kStoredCredentialsLabel, *path);
}

}  // namespace velmor

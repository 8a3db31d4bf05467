#pragma once
// The signed-in session as the client stores it (`client_credentials.json`, label `default`).
// Every text is a secret and lives in wiped memory; dropping a record wipes it.

#include <optional>
#include <string>
#include <string_view>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"
#include "velmor/base/strict_json.hpp"
#include "velmor/core/records/vault_passphrase_map.hpp"

namespace velmor {

inline constexpr std::string_view kStoredCredentialsLabel = "default";

struct StoredCredentials {
  SecretString email;                // empty when absent
  SecretString gateway_url;          // required
  SecretString access_token;         // required
  SecretString refresh_token;        // required
  SecretString account_auth_secret;  // empty when absent
  SecretString install_id;           // empty when absent (records from before installation proofs)
  SecretString install_private_key;  // empty when absent
  SecretString vault_id;             // required
  SecretString vault_passphrase;     // required, may be empty
  VaultPassphraseMap vault_passphrases;  // empty when absent
  bool primary_vault_setup_required = false;

  StoredCredentials() = default;
  StoredCredentials(StoredCredentials&&) noexcept = default;
  StoredCredentials& operator=(StoredCredentials&&) noexcept = default;
  StoredCredentials(const StoredCredentials&) = delete;
  StoredCredentials& operator=(const StoredCredentials&) = delete;

  [[nodiscard]] StoredCredentials clone() const;
};

// The `payload` reader: an object (unknown members skipped) or an array in field order, with
// the defaults above for absent members.
Result<StoredCredentials> read_stored_credentials(const SecretJson& payload);
// The written form: compact JSON, every member present, in field order.
Result<SecretString> encode_stored_credentials(const StoredCredentials& record);

// Sessions written by development builds name a local development service; those (and only
// those) are pointed at the built-in service URL. Anything else is left exactly as it was.
void normalize_gateway_url(SecretString& gateway_url);
std::string default_gateway_url();

// Wipes every text, empties the map and clears the flag.
void zeroize_stored_credentials(StoredCredentials& record);
// Wipes an optional secret text and leaves it absent.
void drop_secret_string(std::optional<SecretString>& text);

}  // namespace velmor

#pragma once
// Per account and gateway: the vault last selected and the vault passphrases saved on this
// device (`account-vault-state-<digest>.json`, label `account-vault-state-<digest>`, where the
// digest is the account identity digest of the gateway and the access token's `sub`). It
// outlives sign-out, so the next sign-in of the same account gets its choices back; only the
// local clean-up after an account deletion removes it.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"
#include "velmor/base/strict_json.hpp"
#include "velmor/core/records/stored_credentials.hpp"
#include "velmor/core/records/vault_passphrase_map.hpp"

namespace velmor {

struct AccountVaultState {
  SecretString selected_vault_id;
  VaultPassphraseMap vault_passphrases;
};

// Both members required; an object (unknown members skipped) or an array in field order.
Result<AccountVaultState> read_account_vault_state(const SecretJson& payload);
Result<SecretString> encode_account_vault_state(const AccountVaultState& state);

// Where one account's vault state lives: its record label and file.
struct VaultStateLocation {
  std::string label;
  std::filesystem::path path;
};
Result<VaultStateLocation> account_vault_state_location(const StoredCredentials& session);
Result<VaultStateLocation> account_vault_state_location_for(std::string_view gateway_url,
                                                            std::string_view account_sub);

Result<std::optional<AccountVaultState>> load_account_vault_state(
    const VaultStateLocation& location);
Status<> save_account_vault_state_record(const VaultStateLocation& location,
                                         const AccountVaultState& state);

// Saves the session's vault choice: its `vault_id` as the selection and its passphrases, with
// the session's `vault_passphrase` (when not empty) under `vault_id`, replacing that entry.
Status<> save_account_vault_state(const StoredCredentials& session);

// Keeps only the passphrases of vaults in `owned_vault_ids` (adding the session's current one
// when missing) and sets `vault_passphrase` from the map.
void retain_owned_vault_passphrases(StoredCredentials& session,
                                    std::span<const std::string> owned_vault_ids);

// After a sign-in: brings the account's saved selection and passphrases of owned vaults into
// the new session, never replacing a passphrase the session already holds.
Status<> restore_account_vault_state(StoredCredentials& session,
                                     std::span<const std::string> owned_vault_ids);

}  // namespace velmor

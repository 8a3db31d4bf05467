#pragma once
// Creating a vault on the service and making it usable at once: the account's first (primary)
// vault after registration, and every further vault. A body checks the recovery PIN, creates
// (or, for a primary vault the service already lists, renames) the vault, saves its passphrase,
// has the vault admitted for the account, uploads its recovery capsule and brings the routing
// state up to date. Each change reaches the stored session through the session-change guard, one
// step at a time, so a failure keeps what earlier steps saved and a repeated setup can resume.

#include <string>

#include "velmor/app/status/status_refresh.hpp"
#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"
#include "velmor/core/records/stored_credentials.hpp"

namespace velmor::app {

inline constexpr std::string_view kCreationUnconfirmedText =
    "Velmor created the vault but could not confirm its details. Refresh your vaults before "
    "trying again. ";

// What a command hands to a body; the body owns it and wipes its secrets when it ends.
struct VaultCreationRequest {
  StoredCredentials credentials;  // the session as the command loaded it
  SecretString pin;               // 4 to 10 ASCII digits
  std::string display_name;       // trimmed for the primary vault, as sent for a further one
  std::string user_vault_id;      // trimmed like display_name
  SecretString passphrase;        // at least 8 characters
};

// The primary vault: PATCH of the stored vault when the service lists it, else POST with the
// new id selected. Afterwards the passphrase is saved both ways, setup is no longer required,
// and the primary vault is the routing default and the only open vault. Blocking.
Status<> setup_primary_vault_on_service(VaultCreationRequest request,
                                        const StatusEnvironment& environment);

// A further vault: always POST; the selected vault stays. Its passphrase is saved under its id,
// and it joins the open vaults unless that would open more than the cap (the default vault
// counted). Blocking.
Status<> create_vault_on_service(VaultCreationRequest request,
                                 const StatusEnvironment& environment);

}  // namespace velmor::app

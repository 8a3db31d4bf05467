#pragma once
// Sending one assistant application's requests to another vault of the account: the vault is
// made usable on this device (through the account, with a saved passphrase, or with the
// recovery PIN), the account's first ten vaults become the open set, and the application's
// binding names the chosen vault. Blocking: the command runs it on the blocking pool.

#include <optional>
#include <string_view>

#include "velmor/app/status/client_status.hpp"
#include "velmor/app/status/status_refresh.hpp"
#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"
#include "velmor/core/records/stored_credentials.hpp"

namespace velmor::app {

inline constexpr std::string_view kAssignSignedOutText =
    "Sign in again before changing app routing.";
inline constexpr std::string_view kVaultNotOnAccountText =
    "That vault is not available on this account.";
inline constexpr std::string_view kVaultNeedsRepairText =
    "This vault needs a one-time security repair before instant routing can use it on this "
    "device.";

// Only this many of the account's vaults, the first of its list, can be opened for routing.
inline constexpr std::size_t kAssignableVaultCount = 10;

// Unlocks `vault_id` through the account when the session holds an account auth secret (with the
// saved passphrase, if any), else with the saved passphrase, else with `pin` (sent as given)
// when it is not blank.
Result<void> admit_vault_for_app(const StoredCredentials& session, std::string_view vault_id,
                                 const std::optional<SecretString>& pin);

// `session` is the stored sign-in completed with the live bridge's cached passphrases; it is
// used in memory only.
Result<ClientStatus> assign_app_to_vault(const StoredCredentials& session, std::string_view app_id,
                                         std::string_view vault_id,
                                         const std::optional<SecretString>& pin,
                                         const StatusEnvironment& environment);

}  // namespace velmor::app

#pragma once
// The two page commands that create vaults: the first-vault setup that a new account needs
// before its vaults can be used, and the creation of each further vault. Each checks its
// arguments and the stored sign-in, runs its creation body on the blocking pool, drops the
// result when another sign-in or sign-out happened meanwhile, brings the bridge up to date with
// the new vault's passphrase, and answers with a fresh status record.

#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "velmor/app/bridge/bridge_activation.hpp"
#include "velmor/app/bridge/bridge_manager.hpp"
#include "velmor/app/status/client_status.hpp"
#include "velmor/app/status/status_refresh.hpp"
#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"
#include "velmor/core/records/vault_passphrase_map.hpp"
#include "velmor/core/session/bridge_session.hpp"

namespace velmor::app {

inline constexpr std::string_view kSetupPinFormText = "Enter a recovery PIN of 4-10 digits.";
inline constexpr std::string_view kCreatePinFormText = "Enter your recovery PIN (4-10 digits).";
inline constexpr std::string_view kSetupNamesMissingText = "Add a vault name and VaultID.";
inline constexpr std::string_view kSetupPassphraseTooShortText =
    "Primary vault passphrase must be at least 8 characters.";
inline constexpr std::string_view kCreatePassphraseTooShortText =
    "New vault passphrases must be at least 8 characters.";
inline constexpr std::string_view kSetupSignInText =
    "Sign in again before setting up your first vault.";
inline constexpr std::string_view kCreateSignInText = "Sign in before creating a vault.";
inline constexpr std::string_view kSetupAccountAccessText =
    "Sign in again to set up account-based vault access.";
inline constexpr std::string_view kCreateAccountAccessText =
    "Sign in again to create a vault with account-based access.";
inline constexpr std::string_view kSetupSignInChangedText =
    "Your sign-in changed while the vault was being set up. Refresh your current account.";
inline constexpr std::string_view kCreateSignInChangedText =
    "Your sign-in changed while the vault was being created. Refresh your current account.";

// The page's arguments of both commands.
struct VaultCreationArguments {
  std::string display_name;   // `displayName`
  std::string user_vault_id;  // `userVaultId`
  SecretString passphrase;    // `passphrase`; empty: a generated one
  SecretString pin;           // the `passcode` argument, the recovery PIN
};

asio::awaitable<Result<ClientStatus>> setup_primary_vault(VaultCreationArguments arguments,
                                                          std::shared_ptr<BridgeManager> bridge,
                                                          StatusEnvironment environment);

asio::awaitable<Result<ClientStatus>> create_vault(VaultCreationArguments arguments,
                                                   std::shared_ptr<BridgeManager> bridge,
                                                   StatusEnvironment environment);

// Hands the stored sign-in, with the new vault's passphrase, to the bridge: the live session of
// the same account takes the stored passphrases into its cache at once, then the bridge is
// activated anew from the stored sign-in. A bridge drained for a sign-out or an install is left
// down ("Sign in to Velmorix first.").
asio::awaitable<BridgeOutcome> activate_bridge_after_vault_creation(
    std::shared_ptr<BridgeManager> manager);

// Copies every non-empty passphrase of `stored` into the session's cache, replacing the
// cache's entry for that vault (the stored record is the newer one). A cleared session takes
// nothing.
void adopt_stored_vault_passphrases(BridgeSession& session, const VaultPassphraseMap& stored);

}  // namespace velmor::app

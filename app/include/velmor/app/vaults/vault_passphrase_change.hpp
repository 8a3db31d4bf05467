#pragma once
// Changing a vault's password. The service makes the change from the old and the new password
// sealed for the vault; this device then follows: the saved passphrase (only where one was kept),
// the vault's recovery capsule under the account's recovery PIN, and the bridge, which goes on
// serving the vault with the new password. A change whose outcome was lost is confirmed by
// trying the new password; a change the service refused is reported as refused.

#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "velmor/app/bridge/bridge_manager.hpp"
#include "velmor/app/status/client_status.hpp"
#include "velmor/app/status/status_refresh.hpp"
#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"
#include "velmor/core/records/stored_credentials.hpp"

namespace velmor::app {

inline constexpr std::string_view kVaultPasswordTooShortText =
    "Choose a vault password of at least 8 characters.";
inline constexpr std::string_view kPasswordChangePinFormText =
    "Enter your recovery PIN (4-10 digits) to reconnect this vault after changing its password.";
inline constexpr std::string_view kSignInBeforePasswordChangeText =
    "Sign in again before changing your vault password.";
inline constexpr std::string_view kPasswordChangePinRejectedText =
    "That recovery PIN did not work. The vault password was not changed.";
inline constexpr std::string_view kPasswordChangeUnconfirmedPrefix =
    "Could not confirm the password change. Try unlocking this vault with the new password "
    "before repeating the change. ";
inline constexpr std::string_view kPasswordNotRememberedPrefix =
    "The vault password changed and remains available while Velmorix is open, but could not be "
    "remembered on this device. Keep your new password for the next launch. ";
inline constexpr std::string_view kRecoveryNotPreparedPrefix =
    "The vault password changed and connected apps remain available. Confirm your recovery PIN "
    "for this vault before using PIN unlock. ";
inline constexpr std::string_view kSignInAfterPasswordChangeText =
    "Sign in again after changing your vault password.";
inline constexpr std::string_view kPasswordChangedOtherAccountText =
    "The vault password changed, but this device signed into a different account. Sign in to "
    "the original account to unlock it with the new password.";

struct VaultPassphraseChangeRequest {
  // Declared so that the type is no aggregate: g++ 12 destroys an aggregate coroutine argument
  // twice (see runtime.hpp).
  VaultPassphraseChangeRequest() {}
  std::string vault_id;
  SecretString old_passphrase;
  SecretString new_passphrase;
  SecretString pin;               // the account's recovery PIN
  StatusEnvironment environment;  // of the status refresh
};

// After a password change: sets `pin` as the account's recovery PIN unless it was just
// verified, then uploads the vault's capsule sealed with `passphrase`. Blocking.
Status<> prepare_vault_recovery(const StoredCredentials& session, std::string_view vault_id,
                                std::string_view passphrase, std::string_view pin,
                                bool pin_verified);

// A task of the run time; the change, the reload and the status refresh run on the blocking
// pool.
asio::awaitable<Result<ClientStatus>> change_vault_passphrase(std::shared_ptr<BridgeManager> bridge,
                                                              VaultPassphraseChangeRequest request);

}  // namespace velmor::app

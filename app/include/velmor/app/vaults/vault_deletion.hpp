#pragma once
// Deleting a vault. The user proves control of the account (recovery PIN or account password);
// once the service confirms the deletion, this device follows: the vault's saved passphrase is
// forgotten, the selection moves to a replacement when the deleted vault was selected (or the
// account kept no vault of its own), the applications routed to it move to the replacement, and
// a bridge that serves the account moves to the updated session, so that it serves the
// replacement from then on.
//
// The account epoch is compared before the request and after its reply, so a sign-in or
// sign-out meanwhile stops the command before it sends, or before it touches local state.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/app/bridge/bridge_manager.hpp"
#include "velmor/app/status/client_status.hpp"
#include "velmor/app/status/status_refresh.hpp"
#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"

namespace velmor::app {

inline constexpr std::string_view kDeletionProofMissingText =
    "Enter your account PIN or password to delete this vault.";
inline constexpr std::string_view kSignInBeforeDeletionText =
    "Sign in again before deleting a vault.";
inline constexpr std::string_view kDeletionSignInChangedText =
    "Your sign-in changed. Confirm deletion from your current account.";
inline constexpr std::string_view kDeletionForPreviousAccountText =
    "The deletion completed for your previous account. Refresh your current account.";
inline constexpr std::string_view kDeletedInvalidSelectionText =
    "Vault deleted, but the server returned an invalid selection.";
inline constexpr std::string_view kDeletedSelectionUnrefreshedPrefix =
    "Vault deleted, but your remaining vault selection could not be refreshed: ";
inline constexpr std::string_view kDeletedNoRemainingVaultText =
    "Vault deleted, but the server did not confirm a remaining vault. Refresh your account.";
inline constexpr std::string_view kDeletedSelectionStaleText =
    "Vault deleted, but the server selection needs to be refreshed.";
inline constexpr std::string_view kDeletedRoutingUnrefreshedPrefix =
    "Vault deleted, but its app connections could not be refreshed: ";

struct VaultDeletionRequest {
  std::string vault_id;
  SecretString pin_or_password;           // the PIN or the account password, as typed
  std::optional<std::string> proof_kind;  // none: "pin"
};

// The deletion runs on the blocking pool; the bridge's move and the status refresh follow. When
// the bridge cannot be moved, the failure's text follows kDeletedRoutingUnrefreshedPrefix.
asio::awaitable<Result<ClientStatus>> delete_vault_beside_bridge(
    std::shared_ptr<BridgeManager> bridge, VaultDeletionRequest request,
    StatusEnvironment environment);

}  // namespace velmor::app

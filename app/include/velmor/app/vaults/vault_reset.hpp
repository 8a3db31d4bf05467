#pragma once
// Resetting a vault on the service (what a reset does to its contents is the service's
// business). The user proves the right with the vault's passphrase ("legacy", the default), the
// recovery PIN or the account password. Nothing on this device changes, apart from a token
// renewal before the request.

#include <optional>
#include <string>
#include <string_view>

#include "velmor/app/status/client_status.hpp"
#include "velmor/app/status/status_refresh.hpp"
#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"

namespace velmor::app {

inline constexpr std::string_view kResetPassphraseMissingText =
    "Enter this vault's passphrase to reset it.";
inline constexpr std::string_view kResetProofMissingText =
    "Enter your account PIN or password to reset this vault.";
inline constexpr std::string_view kSignInBeforeResetText =
    "Sign in again before resetting a vault.";
inline constexpr std::string_view kResetSignInChangedText =
    "Your sign-in changed. Confirm reset from your current account.";
inline constexpr std::string_view kResetNeedsAccountAccessText =
    "Sign in again to restore account access before resetting this vault.";
inline constexpr std::string_view kResetForPreviousAccountText =
    "Reset completed for your previous account. Your current account was not changed.";

struct VaultResetRequest {
  std::string vault_id;
  SecretString passphrase;                // the proof's secret
  std::optional<std::string> proof_kind;  // none: "legacy"
};

// Blocking.
Result<ClientStatus> reset_vault_blocking(VaultResetRequest request,
                                          const StatusEnvironment& environment);

}  // namespace velmor::app

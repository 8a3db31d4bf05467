#pragma once
// Repairing a vault for routing: a vault that this device cannot yet open through the account
// for the assistant applications is admitted once with its passphrase, gets a recovery capsule
// under the account's recovery PIN (set now when the account has none), and its passphrase goes
// to the running bridge, and into the stored session when this device remembers passphrases.

#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "velmor/app/bridge/bridge_manager.hpp"
#include "velmor/app/status/client_status.hpp"
#include "velmor/app/status/status_refresh.hpp"
#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"

namespace velmor::app {

inline constexpr std::string_view kChooseVaultToRepairText = "Choose a vault to repair.";
inline constexpr std::string_view kRepairPassphraseMissingText = "Enter this vault's password.";
inline constexpr std::string_view kRepairPinFormText = "Enter a recovery PIN of 4-10 digits.";
inline constexpr std::string_view kSignInBeforeRepairText =
    "Sign in again before repairing this vault.";
inline constexpr std::string_view kVaultNotOnAccountText =
    "That vault is not available on this account.";
inline constexpr std::string_view kRepairSignInChangedText =
    "Your sign-in changed while the vault was being connected. Retry from your current account.";

struct VaultRepairRequest {
  // Declared so that the type is no aggregate: g++ 12 destroys an aggregate coroutine argument
  // twice (see runtime.hpp).
  VaultRepairRequest() {}
  std::string vault_id;
  SecretString passphrase;
  SecretString pin;
  StatusEnvironment environment;  // of the status refresh
};

// A task of the run time; the service requests and the status refresh run on the blocking pool.
asio::awaitable<Result<ClientStatus>> repair_vault_for_routing(
    std::shared_ptr<BridgeManager> bridge, VaultRepairRequest request);

}  // namespace velmor::app

#pragma once
// The page command that unlocks the account's primary vault on this device with its
// passphrase: the service admits the vault, the passphrase is remembered in the stored session
// when the user asked for it, and the bridge is reactivated with a session that holds the
// passphrase either way, so that assistant applications can use the vault at once.

#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "velmor/app/bridge/bridge_manager.hpp"
#include "velmor/app/status/client_status.hpp"
#include "velmor/app/status/status_refresh.hpp"
#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"

namespace velmor::app {

inline constexpr std::string_view kUnlockSignInText = "Sign in before unlocking a vault.";
inline constexpr std::string_view kUnlockPrimaryFirstText =
    "Unlock your primary vault first, then switch app routing.";
inline constexpr std::string_view kUnlockSignInChangedText =
    "Your sign-in changed while this vault was unlocking. Retry from your current account.";

// `vault_id` must name the stored sign-in's selected vault; `passphrase` may be empty (the
// account alone then unlocks the vault).
asio::awaitable<Result<ClientStatus>> unlock_vault(std::string vault_id, SecretString passphrase,
                                                   bool remember,
                                                   std::shared_ptr<BridgeManager> bridge,
                                                   StatusEnvironment environment);

}  // namespace velmor::app

#pragma once
// Renaming a vault: the service keeps vault names, so nothing local changes; the answer is a
// fresh status, whose vault list carries the new name.

#include <string_view>

#include "velmor/app/status/client_status.hpp"
#include "velmor/app/status/status_refresh.hpp"
#include "velmor/base/result.hpp"

namespace velmor::app {

inline constexpr std::string_view kSignInBeforeRenameText =
    "Sign in again before renaming a vault.";

// PATCH of the vault with `display_name` as given (the service judges it), then the status.
// Blocking.
Result<ClientStatus> rename_vault_blocking(std::string_view vault_id, std::string_view display_name,
                                           const StatusEnvironment& environment);

}  // namespace velmor::app

#pragma once
// The page's commands over the connected assistant applications and the open vaults: forget an
// application's binding, rename it, pin it, and choose the vaults open to applications. Each
// changes the signed-in account's routing state under one hold of the routing lock and answers
// with a fresh status record. Blocking: they run on the blocking pool.

#include <string>
#include <string_view>
#include <vector>

#include "velmor/app/status/client_status.hpp"
#include "velmor/app/status/status_refresh.hpp"
#include "velmor/base/result.hpp"

namespace velmor::app {

inline constexpr std::string_view kAppNotRegisteredText = "MCP app is not registered yet";
inline constexpr std::string_view kEmptyDisplayNameText = "display name must not be empty";

using StatusOutcome = Result<ClientStatus, std::string>;

StatusOutcome remove_app_route(std::string_view app_id, const StatusEnvironment& environment);
StatusOutcome rename_app_route(std::string_view app_id, std::string_view display_name,
                               const StatusEnvironment& environment);
StatusOutcome set_app_pinned(std::string_view app_id, bool pinned,
                             const StatusEnvironment& environment);
// Every id must be a distinct vault id of the account's vault list on the service.
StatusOutcome set_open_vaults(const std::vector<std::string>& vault_ids,
                              const StatusEnvironment& environment);

}  // namespace velmor::app

#pragma once
// The account's vault list and the service's message list, read strictly: one malformed element
// fails the whole list, so a caller gets either every record or one error text.
//
// Each reply is a bare JSON array. An element is an object read by key (exact names; other keys
// are skipped) or an array holding the values by position. Error texts name the problem, the
// JSON type found and what was expected, never the reply's own bytes.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "velmor/app/status/client_status.hpp"
#include "velmor/base/result.hpp"

namespace velmor::app {

Result<std::vector<ClientVaultSummary>> read_vault_list(const nlohmann::json& reply);
Result<std::vector<ClientUserMessage>> read_user_messages(const nlohmann::json& reply);

// One vault record by the same rules (the vault commands read single records too).
Result<ClientVaultSummary> read_vault_summary(const nlohmann::json& value);

}  // namespace velmor::app

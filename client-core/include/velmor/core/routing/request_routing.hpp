#pragma once
// How an assistant application's requests are routed: the route checks, the recording of an MCP
// `initialize` in the application's binding, the resolution of a request to the one vault it may
// go to, and the operations that assign applications and open vaults. Every operation that
// touches the state loads, changes and saves it under one hold of the routing lock; the account
// vault id is the vault id of the session the caller acts for. A request's payload is parsed
// once, by whoever receives it, and handed to these operations as its JSON value (a discarded
// value when the payload is not one JSON value).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/core/routing/routing_state.hpp"
#include "velmor/core/routing/switchboard_secret_source.hpp"

namespace velmor {

inline constexpr std::size_t kMaxOpenVaults = 10;

// Whether a binding has this route id. Refuses the legacy and malformed route ids first.
Result<bool> is_route_registered(std::string_view account_vault_id, std::string_view route_id,
                                 const SwitchboardSecretSource& secret_source);

// Registered, or the route id of one of the known assistant applications.
Result<bool> is_known_route(std::string_view account_vault_id, std::string_view route_id,
                            const SwitchboardSecretSource& secret_source);

// The MCP `initialize` request of a payload: the payload itself, or the first such request of a
// batch; null when it holds none.
const nlohmann::json* mcp_initialize_request(const nlohmann::json& payload);

// Records the `clientInfo` of the payload's `initialize` (mcp_initialize_request) in the route's
// binding, creating it on the default vault when new. None, and nothing recorded, when the
// payload holds no usable `initialize`.
Result<std::optional<AppBinding>> record_mcp_initialize(
    std::string_view account_vault_id, std::string_view route_id, const nlohmann::json& payload,
    const SwitchboardSecretSource& secret_source);

// The vault the request goes to: the binding's assigned vault, only while it is open. Counts the
// request; a request that is not routed changes nothing.
Result<std::string> route_mcp_request(std::string_view account_vault_id, std::string_view route_id,
                                      const nlohmann::json& payload,
                                      const SwitchboardSecretSource& secret_source);

// Loads (normalising), saves and returns the state.
Result<RoutingState> persist_routing_state(std::string_view account_vault_id,
                                           const SwitchboardSecretSource& secret_source);

// Routes `app_id` to `vault_id`, which must be open.
Result<RoutingState> assign_app_vault(std::string_view account_vault_id, std::string_view app_id,
                                      std::string_view vault_id,
                                      const SwitchboardSecretSource& secret_source);

// Replaces the open vaults: trimmed, blanks dropped, the account vault put in with `force`,
// sorted and deduplicated; more than 10 fail with "only 10 vaults can be open at once".
Result<RoutingState> set_active_vaults(std::string_view account_vault_id,
                                       const std::vector<std::string>& vault_ids, bool force,
                                       const SwitchboardSecretSource& secret_source);

// The page's name for a client name: pieces split at `-` and `_`, each with its first character
// upper-cased, joined by single spaces ("claude-code_desktop" gives "Claude Code Desktop").
std::string display_name_for_client(std::string_view client_name);

// The JSON-RPC method of a payload (the first text `method` of a batch), else "unknown".
std::string request_method_of(const nlohmann::json& payload);

}  // namespace velmor

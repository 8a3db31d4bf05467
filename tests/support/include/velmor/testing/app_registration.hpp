#pragma once
// An assistant application registered the way the bridge registers it: its route id for the
// signed-in account, and the binding its first MCP `initialize` records.

#include <string>
#include <string_view>

#include "velmor/base/result.hpp"
#include "velmor/core/routing/switchboard_secret_source.hpp"

namespace velmor::testing {

// The `initialize` request of an MCP client named `name`.
std::string mcp_initialize_of(std::string_view name);

// Registers the application `name` for `account_vault` as its first `initialize` does; the
// route id it is registered under. Fails when the route id cannot be derived or nothing was
// recorded.
Result<std::string> register_known_app(std::string_view account_vault, std::string_view name,
                                       const SwitchboardSecretSource& secret);

}  // namespace velmor::testing

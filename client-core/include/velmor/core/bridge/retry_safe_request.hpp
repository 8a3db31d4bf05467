#pragma once
// Which MCP requests may be repeated without harm when their answer was lost: the bridge reports
// a lost answer of any other request as an unknown outcome, and the adapter sends only these
// again on a new connection.

#include <nlohmann/json.hpp>

namespace velmor {

// An object whose `method` is "ping", "initialize", "tools/list", "prompts/list",
// "resources/list", "resources/templates/list" or begins with "notifications/".
[[nodiscard]] bool is_retry_safe_mcp_method(const nlohmann::json& value);

// A payload (its parsed JSON value) that is a retry-safe request, or a non-empty batch of only
// such requests; a discarded value is not.
[[nodiscard]] bool is_retry_safe_mcp_payload(const nlohmann::json& value);

}  // namespace velmor

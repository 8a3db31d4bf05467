/*
 * Registers an app by name for a test: the name gives the route id, a minimal MCP initialize
 * request is built around the same name, and that request is recorded under the route. An error
 * from either step is handed on, and the route id is returned only once the recording has taken
 * place.
 */
#include "velmor/testing/app_registration.hpp"

#include <nlohmann/json.hpp>

#include "velmor/core/routing/request_routing.hpp"
#include "velmor/core/routing/route_id.hpp"

namespace velmor::testing {

// The name goes in as it is, so it must hold nothing that JSON would need escaped.
std::string mcp_initialize_of(std::string_view name) {
  return R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":")" +
         std::string(name) + R"(","version":"1.0"}}})";
}

Result<std::string> register_known_app(std::string_view account_vault, std::string_view name,
                                       const SwitchboardSecretSource& secret) {
  auto route = provider_route_id(name, secret);
  if (!route) return err(std::move(route).error());
  const std::string payload = mcp_initialize_of(name);
  auto recorded =
      record_mcp_initialize(account_vault, *route, nlohmann::json::parse(payload), secret);
  if (!recorded) return err(std::move(recorded).error());
  if (!recorded->has_value()) return err(ClientError("the initialize was not recorded"));
  return std::move(*route);
}

}  // namespace velmor::testing

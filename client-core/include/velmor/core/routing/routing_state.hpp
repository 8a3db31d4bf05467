#pragma once
// The app-to-vault routing state of one account on this installation: which assistant
// applications have connected through the bridge, which vault each one's requests go to, which
// vaults are open for routing, and the account's default vault.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"

namespace velmor {

// The route id that older configurations carry; it never names a binding.
inline constexpr std::string_view kLegacyRouteId = "route_legacy";

struct AppBinding {
  std::string app_id;  // the application's route id, the key of the binding
  std::string display_name;
  std::string client_name;
  std::string client_version;
  std::string assigned_vault_id;
  std::uint64_t first_seen_unix = 0;
  std::uint64_t last_seen_unix = 0;
  std::uint64_t request_count = 0;
  std::string last_method;
  bool pinned = false;

  bool operator==(const AppBinding&) const = default;
};

struct RoutingState {
  std::string default_vault_id;
  std::vector<std::string> active_vault_ids;
  std::vector<AppBinding> app_bindings;
  bool force_primary = false;

  bool operator==(const RoutingState&) const = default;
};

// Default 'vault_id', open list of that one id, no bindings, force_primary off.
RoutingState default_routing_state(std::string_view vault_id);

// Repairs a loaded state for the account vault id: drops legacy bindings, makes the account vault
// the default when it is a valid vault id, drops invalid open ids, reopens the default when the
// open list is empty, and puts the default first when force_primary asks for it.
void normalize_routing_state(RoutingState& state, std::string_view account_vault_id);

// Compact JSON, members in declaration order.
std::string routing_state_to_json(const RoutingState& state);
// One binding as a JSON object with its fields in declaration order: its form in the routing
// file and, unchanged, the page's form of an app route.
nlohmann::ordered_json app_binding_to_json(const AppBinding& binding);
// Strict reader: a repeated member, a missing required member, a negative or fractional counter
// and trailing bytes are errors; unknown members are ignored.
Result<RoutingState> routing_state_from_json(std::string_view text);

}  // namespace velmor

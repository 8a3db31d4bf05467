#include "velmor/app/bridge/routing_commands.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <utility>

#include "velmor/app/client/authenticated_request.hpp"
#include "velmor/app/client/service_endpoints.hpp"
#include "velmor/base/unicode_whitespace.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/core/routing/request_routing.hpp"
#include "velmor/core/routing/routing_files.hpp"
#include "velmor/core/routing/vault_id.hpp"

namespace velmor::app {

namespace {

// The stored session, or the command's own text when none is stored.
Result<StoredCredentials, std::string> load_session_or(std::string_view signed_out_text) {
  auto loaded = load_stored_credentials();
  if (!loaded) return err(loaded.error().message());
  if (!loaded->has_value()) return err(std::string(signed_out_text));
  return std::move(**loaded);
}

// Finds and changes one binding of the state loaded for the account vault id; an error text
// ends the command without writing anything.
using BindingChange =
    std::function<Result<void, std::string>(RoutingState&, std::string_view account_vault_id)>;

Result<void, std::string> change_routing_state(const StoredCredentials& session,
                                               const SwitchboardSecretSource& secret,
                                               const BindingChange& change) {
  auto held = lock_routing_state();
  if (!held) return err(held.error().message());
  auto state = load_routing_state(*held, session.vault_id.view(), secret);
  if (!state) return err(state.error().message());
  auto changed = change(*state, session.vault_id.view());
  if (!changed) return changed;
  auto saved = save_routing_state(*held, *state, secret);
  if (!saved) return err(saved.error().message());
  return {};
}

AppBinding* find_binding(RoutingState& state, std::string_view app_id) {
  auto found = std::find_if(state.app_bindings.begin(), state.app_bindings.end(),
                            [&](const AppBinding& b) { return b.app_id == app_id; });
  return found == state.app_bindings.end() ? nullptr : &*found;
}

StatusOutcome change_binding(std::string_view signed_out_text, const StatusEnvironment& environment,
                             const BindingChange& change) {
  auto session = load_session_or(signed_out_text);
  if (!session) return err(std::move(session).error());
  auto changed = change_routing_state(*session, switchboard_secret_of(environment), change);
  if (!changed) return err(std::move(changed).error());
  return collect_client_status(std::nullopt, environment);
}

}  // namespace

StatusOutcome remove_app_route(std::string_view app_id, const StatusEnvironment& environment) {
  return change_binding("Sign in again before removing an app connection.", environment,
                        [app_id](RoutingState& state,
                                 std::string_view account_vault_id) -> Result<void, std::string> {
                          const auto removed = std::erase_if(
                              state.app_bindings,
                              [&](const AppBinding& b) { return b.app_id == app_id; });
                          if (removed == 0) return err(std::string(kAppNotRegisteredText));
                          normalize_routing_state(state, account_vault_id);
                          return {};
                        });
}

StatusOutcome rename_app_route(std::string_view app_id, std::string_view display_name,
                               const StatusEnvironment& environment) {
  return change_binding(
      "Sign in again before renaming an app connection.", environment,
      [app_id, display_name](RoutingState& state, std::string_view) -> Result<void, std::string> {
        AppBinding* binding = find_binding(state, app_id);
        if (binding == nullptr) return err(std::string(kAppNotRegisteredText));
        const std::string_view trimmed = trim_unicode_whitespace(display_name);
        if (trimmed.empty()) return err(std::string(kEmptyDisplayNameText));
        binding->display_name = std::string(trimmed);
        return {};
      });
}

StatusOutcome set_app_pinned(std::string_view app_id, bool pinned,
                             const StatusEnvironment& environment) {
  return change_binding(
      "Sign in again before changing app routing.", environment,
      [app_id, pinned](RoutingState& state, std::string_view) -> Result<void, std::string> {
        AppBinding* binding = find_binding(state, app_id);
        if (binding == nullptr) return err(std::string(kAppNotRegisteredText));
        binding->pinned = pinned;
        return {};
      });
}

StatusOutcome set_open_vaults(const std::vector<std::string>& vault_ids,
                              const StatusEnvironment& environment) {
  auto session = load_session_or("Sign in again before changing open vaults.");
  if (!session) return err(std::move(session).error());
  auto account = authenticated_get_json(*session, endpoints::kMe);
  if (!account) return err(std::move(account).error());
  auto vaults = fetch_vault_list(*session);
  if (!vaults) return err(std::move(vaults).error());

  std::set<std::string_view> seen;
  for (const std::string& id : vault_ids) {
    if (!seen.insert(id).second) {
      return err(std::string("The open-vault selection contains a duplicate vault."));
    }
    if (!is_valid_vault_id(id)) {
      return err(std::string("The open-vault selection contains an invalid vault ID."));
    }
    const bool on_account = std::any_of(vaults->begin(), vaults->end(),
                                        [&](const ClientVaultSummary& v) { return v.id == id; });
    if (!on_account) {
      return err(
          std::string("The open-vault selection contains a vault that is not on this account."));
    }
  }
  auto stored = set_active_vaults(session->vault_id.view(), vault_ids, /*force=*/false,
                                  switchboard_secret_of(environment));
  if (!stored) return err(stored.error().message());
  return collect_client_status(std::nullopt, environment);
}

}  // namespace velmor::app

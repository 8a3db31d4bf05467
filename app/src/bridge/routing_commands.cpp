/*
 * Applies the user's changes to app routing: removing, renaming or pinning an app's binding, and
 * choosing which vaults are open. The three binding commands share one path: load the stored
 * session, lock and load the routing state, run a callback on it, save it, then answer with a
 * newly collected client status. Choosing open vaults instead checks the selection against the
 * vault list fetched from the service before handing it on. A failing step ends the command with
 * its own error, so a status is returned only after the change went through.
 */
#include "velmor/app/bridge/routing_commands.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <utility>

#include "velmor/app/client/authenticated_request.hpp"
#include "velmor/base/unicode_whitespace.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/core/routing/request_routing.hpp"
#include "velmor/core/routing/routing_files.hpp"
#include "velmor/core/routing/vault_id.hpp"
#include "velmor/core/service/service_endpoints.hpp"

namespace velmor::app {

namespace {

// The stored session, or the command's own text when none is stored.
Result<StoredCredentials> load_session_or(std::string_view signed_out_text) {
  // A load that fails keeps its own error; the signed-out text is used only when the load succeeds
  // but finds no session.
  VELMOR_ASSIGN_OR_RETURN(auto loaded, load_stored_credentials());
  if (!loaded) return err(ClientError::text(signed_out_text));
  return std::move(*loaded);
}

// Finds and changes one binding of the state loaded for the account vault id; a failure ends
// the command without writing anything.
using BindingChange = std::function<Status<>(RoutingState&, std::string_view account_vault_id)>;

// `held` is passed to both the load and the save and stays in scope until the save returns, so
// reading, changing and writing belong to one hold of the lock.
Status<> change_routing_state(const StoredCredentials& session,
                              const SwitchboardSecretSource& secret, const BindingChange& change) {
  VELMOR_ASSIGN_OR_RETURN(auto held, lock_routing_state());
  VELMOR_ASSIGN_OR_RETURN(auto state, load_routing_state(held, session.vault_id.view(), secret));
  VELMOR_RETURN_IF_ERROR(change(state, session.vault_id.view()));
  return save_routing_state(held, state, secret);
}

// The binding whose `app_id` is exactly `app_id`.
Result<AppBinding*> registered_binding(RoutingState& state, std::string_view app_id) {
  // The result points into `state.app_bindings`, so it must not be used after that container grows
  // or shrinks. If two bindings had the same id, the first would be returned.
  auto found = std::find_if(state.app_bindings.begin(), state.app_bindings.end(),
                            [&](const AppBinding& b) { return b.app_id == app_id; });
  if (found == state.app_bindings.end()) return err(ClientError::text(kAppNotRegisteredText));
  return &*found;
}

StatusOutcome change_binding(std::string_view signed_out_text, const StatusEnvironment& environment,
                             const BindingChange& change) {
  VELMOR_ASSIGN_OR_RETURN(auto session, load_session_or(signed_out_text));
  // The lock is local to change_routing_state, so it is no longer held when the status is
  // collected.
  VELMOR_RETURN_IF_ERROR(change_routing_state(session, switchboard_secret_of(environment), change));
  return collect_client_status(std::nullopt, environment);
}

}  // namespace

StatusOutcome remove_app_route(std::string_view app_id, const StatusEnvironment& environment) {
  return change_binding("Sign in again before removing an app connection.", environment,
                        [app_id](RoutingState& state, std::string_view account_vault_id) {
                          // This takes out all bindings with the id, and the count tells whether
                          // there were any.
                          const auto removed = std::erase_if(
                              state.app_bindings,
                              [&](const AppBinding& b) { return b.app_id == app_id; });
                          if (removed == 0)
                            return Status<>(err(ClientError::text(kAppNotRegisteredText)));
                          // Only removal normalizes the state. It has to happen inside the
                          // callback, because the save follows as soon as the callback returns.
                          normalize_routing_state(state, account_vault_id);
                          return Status<>();
                        });
}

StatusOutcome rename_app_route(std::string_view app_id, std::string_view display_name,
                               const StatusEnvironment& environment) {
  return change_binding("Sign in again before renaming an app connection.", environment,
                        [app_id, display_name](RoutingState& state, std::string_view) -> Status<> {
                          VELMOR_ASSIGN_OR_RETURN(AppBinding * binding,
                                                  registered_binding(state, app_id));
                          // Only a binding that exists has its new name checked.
                          const std::string_view trimmed = trim_unicode_whitespace(display_name);
                          if (trimmed.empty()) return err(ClientError::text(kEmptyDisplayNameText));
                          // The trimmed name is a view into the caller's text, so the binding gets
                          // its own copy: "  Mail " is stored as "Mail".
                          binding->display_name = std::string(trimmed);
                          return {};
                        });
}

StatusOutcome set_app_pinned(std::string_view app_id, bool pinned,
                             const StatusEnvironment& environment) {
  return change_binding("Sign in again before changing app routing.", environment,
                        [app_id, pinned](RoutingState& state, std::string_view) -> Status<> {
                          VELMOR_ASSIGN_OR_RETURN(AppBinding * binding,
                                                  registered_binding(state, app_id));
                          // Setting the value the binding already has is not an error; the state
                          // is saved all the same.
                          binding->pinned = pinned;
                          return {};
                        });
}

StatusOutcome set_open_vaults(const std::vector<std::string>& vault_ids,
                              const StatusEnvironment& environment) {
  VELMOR_ASSIGN_OR_RETURN(auto session,
                          load_session_or("Sign in again before changing open vaults."));
  // Only the success of this request counts; its reply is dropped.
  VELMOR_RETURN_IF_ERROR(authenticated_get_json(session, endpoints::kMe));
  VELMOR_ASSIGN_OR_RETURN(auto vaults, fetch_vault_list(session));

  // The set holds views into `vault_ids`, which outlives it. An empty selection skips the loop and
  // goes straight to set_active_vaults.
  std::set<std::string_view> seen;
  for (const std::string& id : vault_ids) {
    // The duplicate check runs first, so a valid id given twice passes once and is reported at its
    // second place, while a malformed id is already reported as invalid at its first.
    if (!seen.insert(id).second) {
      return err(ClientError::text("The open-vault selection contains a duplicate vault."));
    }
    if (!is_valid_vault_id(id)) {
      return err(ClientError::text("The open-vault selection contains an invalid vault ID."));
    }
    const bool on_account = std::any_of(vaults.begin(), vaults.end(),
                                        [&](const ClientVaultSummary& v) { return v.id == id; });
    if (!on_account) {
      return err(ClientError::text(
          "The open-vault selection contains a vault that is not on this account."));
    }
  }
  // Reached only when the whole selection has passed, so one bad id leaves the open vaults as they
  // were.
  VELMOR_RETURN_IF_ERROR(set_active_vaults(session.vault_id.view(), vault_ids, /*force=*/false,
                                           switchboard_secret_of(environment)));
  return collect_client_status(std::nullopt, environment);
}

}  // namespace velmor::app

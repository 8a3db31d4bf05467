/*
 * Sends an application to one of the account's vaults and returns a freshly collected client
 * status. The steps run in a fixed order and the first error ends them: the account must answer,
 * the vault must be in the fetched list, and the session must be admitted to it. Only then are the
 * active vaults set and the application assigned.
 */
#include "velmor/app/account/app_vault_assignment.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "velmor/app/account/pin_recovery.hpp"
#include "velmor/app/account/saved_vault_passphrase.hpp"
#include "velmor/app/client/account_vault_requests.hpp"
#include "velmor/app/client/authenticated_request.hpp"
#include "velmor/base/unicode_whitespace.hpp"
#include "velmor/core/routing/request_routing.hpp"
#include "velmor/core/service/service_endpoints.hpp"

namespace velmor::app {

Result<void> admit_vault_for_app(const StoredCredentials& session, std::string_view vault_id,
                                 const std::optional<SecretString>& pin) {
  std::optional<SecretString> saved = saved_vault_passphrase(session, vault_id);
  // The account secret or a saved passphrase is enough for this path, and the PIN is then ignored,
  // even when the admission fails. With only the account secret, an empty passphrase is passed.
  if (!session.account_auth_secret.empty() || saved) {
    return require_vault_admission(session, vault_id, saved ? saved->view() : std::string_view());
  }
  // A PIN made of whitespace counts as none, but a usable one is sent as typed, not trimmed.
  if (pin && !trim_unicode_whitespace(pin->view()).empty()) {
    VELMOR_RETURN_IF_ERROR(unlock_vault_by_pin_request(vault_id, pin->view()));
    return {};
  }
  return err(std::string(kVaultNeedsRepairText));
}

Result<ClientStatus> assign_app_to_vault(const StoredCredentials& session, std::string_view app_id,
                                         std::string_view vault_id,
                                         const std::optional<SecretString>& pin,
                                         const StatusEnvironment& environment) {
  VELMOR_RETURN_IF_ERROR(authenticated_get_json(session, endpoints::kMe));
  VELMOR_ASSIGN_OR_RETURN(auto vaults, fetch_vault_list(session));
  std::vector<std::string> open_ids;
  for (const ClientVaultSummary& vault : vaults) {
    // The cut follows list order, so a vault listed after the first kAssignableVaultCount is
    // refused below.
    if (open_ids.size() == kAssignableVaultCount) break;
    open_ids.push_back(vault.id);
  }
  if (std::find(open_ids.begin(), open_ids.end(), vault_id) == open_ids.end()) {
    return err(std::string(kVaultNotOnAccountText));
  }
  VELMOR_RETURN_IF_ERROR(admit_vault_for_app(session, vault_id, pin));
  const SwitchboardSecretSource secret = switchboard_secret_of(environment);
  const std::string_view account_vault_id = session.vault_id.view();
  // The whole list of open vaults is passed, not just the chosen one, and this happens before the
  // application is pointed at its vault.
  VELMOR_RETURN_IF_ERROR(set_active_vaults(account_vault_id, open_ids, /*force=*/false, secret));
  VELMOR_RETURN_IF_ERROR(assign_app_vault(account_vault_id, app_id, vault_id, secret));
  return collect_client_status(std::nullopt, environment);
}

}  // namespace velmor::app

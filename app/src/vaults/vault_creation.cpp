/*
 * Creates vaults on the service and brings the saved session and the routing state in line with
 * them. Both entry points ensure the recovery PIN, create the vault or rename a listed one, save
 * its passphrase, have it admitted, upload its capsule, and only then touch the routing state. A
 * working copy of the credentials runs through these steps and is replaced after each guarded
 * save, so later requests use the saved record. An error ends the run at once and does not undo
 * the steps already finished.
 */
#include "velmor/app/vaults/vault_creation.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "velmor/app/client/account_vault_requests.hpp"
#include "velmor/app/client/authenticated_request.hpp"
#include "velmor/app/client/service_error.hpp"
#include "velmor/app/session/session_change_guard.hpp"
#include "velmor/app/status/service_lists.hpp"
#include "velmor/app/vaults/recovery_pin_step.hpp"
#include "velmor/base/strict_json.hpp"
#include "velmor/core/routing/request_routing.hpp"
#include "velmor/core/routing/vault_id.hpp"
#include "velmor/core/service/service_endpoints.hpp"
#include "velmor/core/service/service_request.hpp"

namespace velmor::app {
namespace {

constexpr std::string_view kVaultRecordStep = "parse vault record";

// Sends the creation (POST) or renaming (PATCH) of a vault once: no busy gate, no renewal on
// 401, no repetition.
Result<HttpResponse> send_creation_request(const StoredCredentials& working,
                                           std::string_view method, std::string_view path,
                                           const VaultCreationRequest& request) {
  // The ordered JSON type keeps the fields in the order written here; the default type would sort
  // them by key.
  const nlohmann::ordered_json body = {{"display_name", request.display_name},
                                       {"user_vault_id", request.user_vault_id}};
  return reply_response(
      send_service_call(ServiceCall::session_proved(method, path, working, Sending::once)
                            .json_body(SecretString(body.dump()))));
}

// The one vault record of a creation reply (nothing but white space around it).
Result<ClientVaultSummary> read_created_vault(const HttpResponse& reply) {
  VELMOR_ASSIGN_OR_RETURN(std::string_view text, read_reply_text(reply));
  VELMOR_ASSIGN_OR_RETURN(nlohmann::json value, parse_strict_json(text, kVaultRecordStep));
  return read_vault_summary(value);
}

// Whether the service's vault list names `vault_id`.
bool vault_listed(const nlohmann::json& list, std::string_view vault_id) {
  // A list that is not an array counts as not naming the vault, and entries without a text id are
  // passed over. The type tests come first because get_ref throws on a value of another type.
  if (!list.is_array()) return false;
  return std::any_of(list.begin(), list.end(), [vault_id](const nlohmann::json& vault) {
    if (!vault.is_object()) return false;
    auto id = vault.find("id");
    return id != vault.end() && id->is_string() &&
           same_vault_id(id->get_ref<const std::string&>(), vault_id);
  });
}

bool among(const std::vector<std::string>& ids, std::string_view vault_id) {
  return std::any_of(ids.begin(), ids.end(),
                     [vault_id](const std::string& id) { return same_vault_id(id, vault_id); });
}

// Runs one guard step; the saved record becomes the working record.
Status<> save_through_guard(StoredCredentials& working, const SessionChange& change) {
  // On failure the working record stays as it was. On success it is replaced, so views taken from
  // the old record must not be used afterwards.
  VELMOR_ASSIGN_OR_RETURN(StoredCredentials saved, update_session_if_unchanged(working, change));
  working = std::move(saved);
  return {};
}

// Saves the passphrase under `vault_id`, has the vault admitted and uploads its capsule.
Status<> admit_with_capsule(StoredCredentials& working, std::string_view vault_id,
                            const VaultCreationRequest& request) {
  const std::string_view passphrase = request.passphrase.view();
  // The passphrase is saved before admission and upload, so if either of those fails the saved
  // session already holds it.
  VELMOR_RETURN_IF_ERROR(save_through_guard(
      working, [&](StoredCredentials& s) { remember_vault_passphrase(s, vault_id, passphrase); }));
  VELMOR_RETURN_IF_ERROR(require_vault_admission(working, vault_id, passphrase));
  return upload_vault_capsule(working, vault_id, passphrase, request.pin.view());
}

}  // namespace

Status<> setup_primary_vault_on_service(VaultCreationRequest request,
                                        const StatusEnvironment& environment) {
  StoredCredentials working = request.credentials.clone();
  VELMOR_RETURN_IF_ERROR(ensure_recovery_pin(working, request.pin.view()));
  VELMOR_ASSIGN_OR_RETURN(nlohmann::json list, authenticated_get_json(working, endpoints::kVaults));

  if (vault_listed(list, working.vault_id.view())) {
    // The vault exists from an earlier attempt: give it the typed name and VaultID.
    const std::string path =
        std::string(endpoints::kVaultPrefix) + std::string(working.vault_id.view());
    VELMOR_RETURN_IF_ERROR(send_creation_request(working, "PATCH", path, request));
  } else {
    VELMOR_ASSIGN_OR_RETURN(HttpResponse reply,
                            send_creation_request(working, "POST", endpoints::kVaults, request));
    auto created = read_created_vault(reply);
    // The request itself has succeeded by this point, so the vault may exist although its id could
    // not be read. The error text therefore says the creation is unconfirmed and adds the reason.
    if (!created) {
      return err(std::string(kCreationUnconfirmedText) + created.error().message());
    }
    const std::string new_id = created->id;
    // The selection of the new vault is saved before anything else is done with it. After a later
    // failure, another run can find this id in the service's list and take the rename branch
    // instead of creating a second vault.
    VELMOR_RETURN_IF_ERROR(
        save_through_guard(working, [&](StoredCredentials& s) { select_vault(s, new_id); }));
  }

  // Copied, because the guarded saves below replace the working record and a view into it would
  // dangle.
  const std::string vault_id(working.vault_id.view());
  VELMOR_RETURN_IF_ERROR(admit_with_capsule(working, vault_id, request));
  complete_first_vault_setup(working, request.passphrase.view());
  VELMOR_RETURN_IF_ERROR(save_through_guard(working, [&](StoredCredentials& s) {
    complete_first_vault_setup(s, request.passphrase.view());
  }));

  const SwitchboardSecretSource secret = switchboard_secret_of(environment);
  VELMOR_RETURN_IF_ERROR(persist_routing_state(vault_id, secret));
  VELMOR_RETURN_IF_ERROR(set_active_vaults(vault_id, {vault_id}, false, secret));
  return {};
}

Status<> create_vault_on_service(VaultCreationRequest request,
                                 const StatusEnvironment& environment) {
  StoredCredentials working = request.credentials.clone();
  VELMOR_RETURN_IF_ERROR(ensure_recovery_pin(working, request.pin.view()));
  VELMOR_ASSIGN_OR_RETURN(HttpResponse reply,
                          send_creation_request(working, "POST", endpoints::kVaults, request));
  VELMOR_ASSIGN_OR_RETURN(ClientVaultSummary created, read_created_vault(reply));
  const std::string new_id = created.id;

  // The new id is passed along beside the session's own vault, which is not switched here as it is
  // in setup. That is why the vault id of the working record can serve as the default vault
  // further down.
  VELMOR_RETURN_IF_ERROR(admit_with_capsule(working, new_id, request));
  remember_vault_passphrase(working, new_id, request.passphrase.view());
  VELMOR_RETURN_IF_ERROR(save_through_guard(working, [&](StoredCredentials& s) {
    remember_vault_passphrase(s, new_id, request.passphrase.view());
  }));

  // The new vault joins the open vaults only when the open set, the default vault counted,
  // stays within the cap; otherwise the open vaults are left as they are.
  const std::string default_vault(working.vault_id.view());
  const SwitchboardSecretSource secret = switchboard_secret_of(environment);
  VELMOR_ASSIGN_OR_RETURN(RoutingState state, persist_routing_state(default_vault, secret));
  std::vector<std::string> open = state.active_vault_ids;
  if (!among(open, new_id)) open.push_back(new_id);
  // The default vault is counted only if the list lacks it. With default A, open vault B and new
  // vault C, the list becomes B and C, and the count is 2 + 1 = 3.
  const std::size_t with_default = open.size() + (among(open, default_vault) ? 0 : 1);
  // Going over the cap still answers success, since the vault has been created and admitted by now
  // and only the opening is skipped.
  if (with_default > kMaxOpenVaults) return {};
  VELMOR_RETURN_IF_ERROR(set_active_vaults(default_vault, open, true, secret));
  return {};
}

}  // namespace velmor::app

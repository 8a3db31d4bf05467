#include "velmor/app/vaults/vault_deletion.hpp"

#include <nlohmann/json.hpp>

#include "velmor/app/client/authenticated_request.hpp"
#include "velmor/app/client/service_error.hpp"
#include "velmor/app/session/account_epoch.hpp"
#include "velmor/app/session/session_change_guard.hpp"
#include "velmor/app/vaults/vault_account_proof.hpp"
#include "velmor/app/vaults/vault_request.hpp"
#include "velmor/app/vaults/vault_session.hpp"
#include "velmor/base/unicode_whitespace.hpp"
#include "velmor/core/routing/routing_files.hpp"
#include "velmor/core/routing/vault_id.hpp"
#include "velmor/core/service/service_endpoints.hpp"

namespace velmor::app {
namespace {

constexpr std::string_view kDeletionLabel = "DELETE /api/v1/vaults/:vault_id";

ClientError text_error(std::string_view text) {
  return ClientError(std::string(text));
}

// What the service's reply says about the account's vaults after the deletion.
struct DeletionReply {
  bool account_only = false;
  std::optional<std::string> default_vault_id;  // when the member is a string
};

DeletionReply read_deletion_reply(const nlohmann::json& parsed) {
  DeletionReply out;
  if (!parsed.is_object()) return out;
  if (auto it = parsed.find("account_only"); it != parsed.end() && it->is_boolean()) {
    out.account_only = it->get<bool>();
  }
  if (auto it = parsed.find("default_vault_id"); it != parsed.end() && it->is_string()) {
    out.default_vault_id = it->get<std::string>();
  }
  return out;
}

// The vault the selection moves to: the selected one when it stays, else the service's choice
// from the reply or from the account record.
Result<std::string> choose_replacement(const StoredCredentials& session,
                                       std::string_view deleted_vault_id,
                                       const DeletionReply& reply) {
  if (!reply.account_only && !same_vault_id(session.vault_id.view(), deleted_vault_id)) {
    return std::string(session.vault_id.view());
  }
  if (reply.default_vault_id) {
    auto canonical = canonical_vault_id(*reply.default_vault_id);
    if (!canonical) return err(text_error(kDeletedInvalidSelectionText));
    return std::move(*canonical);
  }
  auto account = authenticated_get_json(session, endpoints::kMe);
  if (!account) {
    return err(
        ClientError(std::string(kDeletedSelectionUnrefreshedPrefix) + account.error().message()));
  }
  if (account->is_object()) {
    auto it = account->find("vault_id");
    if (it != account->end() && it->is_string() &&
        !same_vault_id(it->get_ref<const std::string&>(), deleted_vault_id)) {
      return it->get<std::string>();
    }
  }
  return err(text_error(kDeletedNoRemainingVaultText));
}

Result<ClientStatus> delete_vault(const VaultDeletionRequest& request,
                                  const StatusEnvironment& environment) {
  const std::string_view kind_text =
      request.proof_kind ? std::string_view(*request.proof_kind) : std::string_view("pin");
  const std::uint64_t epoch = account_epoch();
  if (trim_unicode_whitespace(request.pin_or_password.view()).empty()) {
    return err(text_error(kDeletionProofMissingText));
  }
  const std::string_view vault_id = request.vault_id;
  VELMOR_RETURN_IF_ERROR(check_vault_id(vault_id));
  VELMOR_ASSIGN_OR_RETURN(StoredCredentials loaded,
                          load_session_for_vault_command(kSignInBeforeDeletionText));
  VELMOR_ASSIGN_OR_RETURN(StoredCredentials session, renew_session_when_due(std::move(loaded)));
  if (account_epoch() != epoch) return err(text_error(kDeletionSignInChangedText));

  const std::optional<AccountProofKind> kind = read_account_proof_kind(kind_text);
  if (!kind) return err(text_error(kChooseAccountProofText));
  VELMOR_ASSIGN_OR_RETURN(
      SecretString body,
      account_proof_body(session, *kind, vault_id, request.pin_or_password.view(), kDeletionLabel));
  // Once the service has answered, the vault is gone there.
  VELMOR_ASSIGN_OR_RETURN(
      const nlohmann::json deleted,
      reply_json(send_service_call(
          ServiceCall::session_proved("DELETE", vault_path(vault_id), session, Sending::once)
              .json_body(std::move(body))
              .header(endpoints::kVaultManagementHeader, "2")
              .header(endpoints::kTargetVaultHeader, vault_id))));
  const DeletionReply reply = read_deletion_reply(deleted);
  if (account_epoch() != epoch) return err(text_error(kDeletionForPreviousAccountText));

  VELMOR_ASSIGN_OR_RETURN(const std::string replacement,
                          choose_replacement(session, vault_id, reply));
  if (same_vault_id(replacement, vault_id)) return err(text_error(kDeletedSelectionStaleText));

  {
    auto forget = [&](StoredCredentials& reloaded) {
      forget_deleted_vault(reloaded, vault_id, reply.account_only, replacement);
    };
    VELMOR_ASSIGN_OR_RETURN(StoredCredentials saved, update_session_if_unchanged(session, forget));
  }
  auto rerouted =
      reroute_after_vault_deletion(replacement, vault_id, switchboard_secret_of(environment));
  if (!rerouted) {
    return err(
        ClientError(std::string(kDeletedRoutingUnrefreshedPrefix) + rerouted.error().message()));
  }
  return collect_client_status(std::nullopt, environment);
}

}  // namespace

Result<ClientStatus> delete_vault_blocking(VaultDeletionRequest request,
                                           const StatusEnvironment& environment) {
  // The request (and its PIN or password) is wiped when it is dropped here, on every path.
  return delete_vault(request, environment);
}

}  // namespace velmor::app

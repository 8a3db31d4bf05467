#include "velmor/app/vaults/vault_deletion.hpp"

#include <nlohmann/json.hpp>

#include "velmor/app/bridge/bridge_activation.hpp"
#include "velmor/app/client/authenticated_request.hpp"
#include "velmor/app/client/service_error.hpp"
#include "velmor/app/session/account_epoch.hpp"
#include "velmor/app/session/session_change_guard.hpp"
#include "velmor/app/vaults/bridge_vault_steps.hpp"
#include "velmor/app/vaults/vault_account_proof.hpp"
#include "velmor/app/vaults/vault_request.hpp"
#include "velmor/app/vaults/vault_session.hpp"
#include "velmor/base/unicode_whitespace.hpp"
#include "velmor/core/async/runtime.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/core/routing/routing_files.hpp"
#include "velmor/core/routing/vault_id.hpp"
#include "velmor/core/service/service_endpoints.hpp"

namespace velmor::app {
namespace {

constexpr std::string_view kDeletionLabel = "DELETE /api/v1/vaults/:vault_id";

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
    if (!canonical) return err(ClientError::text(kDeletedInvalidSelectionText));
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
  return err(ClientError::text(kDeletedNoRemainingVaultText));
}

// The deletion and what follows it on this device, up to the rerouted apps: gives the saved
// session, which selects the replacement when the selected vault was deleted. Blocking.
Result<StoredCredentials> delete_vault(const VaultDeletionRequest& request,
                                       const StatusEnvironment& environment) {
  const std::string_view kind_text =
      request.proof_kind ? std::string_view(*request.proof_kind) : std::string_view("pin");
  const std::uint64_t epoch = account_epoch();
  if (trim_unicode_whitespace(request.pin_or_password.view()).empty()) {
    return err(ClientError::text(kDeletionProofMissingText));
  }
  const std::string_view vault_id = request.vault_id;
  VELMOR_RETURN_IF_ERROR(check_vault_id(vault_id));
  VELMOR_ASSIGN_OR_RETURN(StoredCredentials loaded,
                          load_session_for_vault_command(kSignInBeforeDeletionText));
  VELMOR_ASSIGN_OR_RETURN(StoredCredentials session, renew_session_when_due(std::move(loaded)));
  if (account_epoch() != epoch) return err(ClientError::text(kDeletionSignInChangedText));

  const std::optional<AccountProofKind> kind = read_account_proof_kind(kind_text);
  if (!kind) return err(ClientError::text(kChooseAccountProofText));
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
  if (account_epoch() != epoch) return err(ClientError::text(kDeletionForPreviousAccountText));

  VELMOR_ASSIGN_OR_RETURN(const std::string replacement,
                          choose_replacement(session, vault_id, reply));
  if (same_vault_id(replacement, vault_id))
    return err(ClientError::text(kDeletedSelectionStaleText));

  auto forget = [&](StoredCredentials& reloaded) {
    forget_deleted_vault(reloaded, vault_id, reply.account_only, replacement);
  };
  VELMOR_ASSIGN_OR_RETURN(StoredCredentials saved, update_session_if_unchanged(session, forget));
  auto rerouted =
      reroute_after_vault_deletion(replacement, vault_id, switchboard_secret_of(environment));
  if (!rerouted) {
    zeroize_stored_credentials(saved);
    return err(
        ClientError(std::string(kDeletedRoutingUnrefreshedPrefix) + rerouted.error().message()));
  }
  return saved;
}

// A bridge that serves the signed-in account moves to the saved session, so that its requests
// and new applications go to the replacement rather than to the deleted vault. Passphrases that
// the bridge has cached go with it, except the deleted vault's. A bridge that is not ready reads
// the saved session when it is next activated.
asio::awaitable<Status<>> move_bridge_to_saved_session(std::shared_ptr<BridgeManager> bridge,
                                                       StoredCredentials saved,
                                                       std::string deleted_vault_id,
                                                       std::uint64_t generation) {
  if (bridge == nullptr || co_await read_bridge_phase(bridge) != BridgePhaseKind::ready) {
    zeroize_stored_credentials(saved);
    co_return Status<>();
  }
  co_await refresh_bridge_vault_access(bridge, saved);
  std::erase_if(saved.vault_passphrases, [&](const auto& entry) {
    return same_vault_id(entry.first.view(), deleted_vault_id);
  });
  BridgeOutcome moved = co_await reactivate_bridge_session(bridge, std::move(saved), generation);
  if (!moved) {
    co_return err(
        ClientError(std::string(kDeletedRoutingUnrefreshedPrefix) + moved.error().message()));
  }
  co_return Status<>();
}

}  // namespace

asio::awaitable<Result<ClientStatus>> delete_vault_beside_bridge(
    std::shared_ptr<BridgeManager> bridge, VaultDeletionRequest request,
    StatusEnvironment environment) {
  const std::uint64_t generation = bridge ? bridge->session_generation.load() : 0;
  std::string deleted_vault_id = request.vault_id;
  // The request (and its PIN or password) is wiped when the step is dropped, on every path.
  auto step = [request = std::move(request), environment]() {
    return delete_vault(request, environment);
  };
  Result<StoredCredentials> saved = co_await run_blocking(std::move(step));
  if (!saved) co_return err(std::move(saved).error());
  VELMOR_CO_RETURN_IF_ERROR(co_await move_bridge_to_saved_session(
      bridge, std::move(*saved), std::move(deleted_vault_id), generation));
  Result<ClientStatus> refreshed = co_await refresh_status_on_pool(std::move(environment));
  co_return refreshed;
}

}  // namespace velmor::app

#include "velmor/app/vaults/vault_reset.hpp"

#include <sodium.h>

#include "velmor/app/client/account_vault_requests.hpp"
#include "velmor/app/session/account_epoch.hpp"
#include "velmor/app/vaults/vault_account_proof.hpp"
#include "velmor/app/vaults/vault_request.hpp"
#include "velmor/app/vaults/vault_session.hpp"
#include "velmor/core/service/service_endpoints.hpp"

namespace velmor::app {
namespace {

constexpr std::string_view kResetLabel = "POST /api/v1/vaults/:vault_id/reset";
constexpr std::string_view kLegacyKind = "legacy";

ClientError text_error(std::string_view text) {
  return ClientError(std::string(text));
}

// A header carrying `secret` sealed for the account with the vault as scope.
Result<HttpHeader> sealed_header(const StoredCredentials& session, std::string_view name,
                                 std::string_view vault_id, std::string_view secret) {
  VELMOR_ASSIGN_OR_RETURN(std::string sealed,
                          seal_passphrase_for_account(session, vault_id, secret, kResetLabel));
  HttpHeader header = vault_request_header(name, sealed);
  sodium_memzero(sealed.data(), sealed.size());
  return header;
}

// Builds the reset with the proof of `kind`: the vault passphrase sealed in a header, or an
// account proof in the body (with the account key sealed in a header for a PIN).
Result<HttpRequest> build_reset(const StoredCredentials& session, std::string_view kind,
                                std::string_view vault_id, std::string_view secret) {
  const std::string path = vault_path(vault_id, endpoints::kVaultResetSuffix);
  std::vector<HttpHeader> headers;
  headers.push_back(vault_request_header(endpoints::kTargetVaultHeader, vault_id));
  if (kind == kLegacyKind) {
    VELMOR_ASSIGN_OR_RETURN(
        HttpHeader passphrase,
        sealed_header(session, endpoints::kVaultPassphraseHeader, vault_id, secret));
    headers.push_back(std::move(passphrase));
    return build_vault_request(session, "POST", path, nullptr, std::move(headers));
  }
  const std::optional<AccountProofKind> proof = read_account_proof_kind(kind);
  if (!proof) return err(text_error(kChooseAccountProofText));
  VELMOR_ASSIGN_OR_RETURN(const SecretString body,
                          account_proof_body(session, *proof, vault_id, secret, kResetLabel));
  headers.push_back(json_content_type_header());
  VELMOR_ASSIGN_OR_RETURN(HttpRequest request,
                          build_vault_request(session, "POST", path, &body, std::move(headers)));
  if (*proof == AccountProofKind::pin) {
    if (session.account_auth_secret.empty()) return err(text_error(kResetNeedsAccountAccessText));
    VELMOR_ASSIGN_OR_RETURN(HttpHeader account_key,
                            sealed_header(session, endpoints::kAccountKeyEnvelopeHeader, vault_id,
                                          session.account_auth_secret.view()));
    request.headers.push_back(std::move(account_key));
  }
  return request;
}

}  // namespace

Result<ClientStatus> reset_vault_blocking(VaultResetRequest request,
                                          const StatusEnvironment& environment) {
  const std::string_view kind =
      request.proof_kind ? std::string_view(*request.proof_kind) : kLegacyKind;
  const std::uint64_t epoch = account_epoch();
  if (request.passphrase.empty()) {
    return err(
        text_error(kind == kLegacyKind ? kResetPassphraseMissingText : kResetProofMissingText));
  }
  VELMOR_RETURN_IF_ERROR(check_vault_id(request.vault_id));
  {
    VELMOR_ASSIGN_OR_RETURN(StoredCredentials loaded,
                            load_session_for_vault_command(kSignInBeforeResetText));
    VELMOR_ASSIGN_OR_RETURN(StoredCredentials session, renew_session_when_due(std::move(loaded)));
    if (account_epoch() != epoch) return err(text_error(kResetSignInChangedText));
    VELMOR_ASSIGN_OR_RETURN(
        HttpRequest reset, build_reset(session, kind, request.vault_id, request.passphrase.view()));
    VELMOR_RETURN_IF_ERROR(send_vault_request_ignoring_reply(reset));
  }
  if (account_epoch() != epoch) return err(text_error(kResetForPreviousAccountText));
  return collect_client_status(std::nullopt, environment);
}

}  // namespace velmor::app

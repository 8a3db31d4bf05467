/*
 * Resets a vault on the service and then returns freshly collected client status. The request
 * names its vault in both path and header, and carries one of two proofs: the sealed vault
 * passphrase, or an account proof in the body. The account epoch is read at the start and compared
 * before sending and again after the reply, so that a sign-in change midway is reported instead of
 * mixing two accounts.
 */
#include "velmor/app/vaults/vault_reset.hpp"

#include <sodium.h>

#include "velmor/app/client/account_vault_requests.hpp"
#include "velmor/app/client/service_call.hpp"
#include "velmor/app/session/account_epoch.hpp"
#include "velmor/app/vaults/vault_account_proof.hpp"
#include "velmor/app/vaults/vault_request.hpp"
#include "velmor/app/vaults/vault_session.hpp"
#include "velmor/core/service/service_endpoints.hpp"

namespace velmor::app {
namespace {

// Holds the route pattern with `:vault_id` left literal; the actual id goes to the sealing and
// proof calls as a separate argument.
constexpr std::string_view kResetLabel = "POST /api/v1/vaults/:vault_id/reset";
constexpr std::string_view kLegacyKind = "legacy";

// A header carrying `secret` sealed for the account with the vault as scope.
Result<HttpHeader> sealed_header(const StoredCredentials& session, std::string_view name,
                                 std::string_view vault_id, std::string_view secret) {
  VELMOR_ASSIGN_OR_RETURN(std::string sealed,
                          seal_passphrase_for_account(session, vault_id, secret, kResetLabel));
  HttpHeader header{std::string(name), SecretString(sealed)};
  // Wiped before returning, since a plain std::string does not clear its memory when destroyed.
  sodium_memzero(sealed.data(), sealed.size());
  return header;
}

// Builds the reset with the proof of `kind`: the vault passphrase sealed in a header, or an
// account proof in the body (with the account key sealed in a header for a PIN).
Result<ServiceCall> build_reset(const StoredCredentials& session, std::string_view kind,
                                std::string_view vault_id, std::string_view secret) {
  ServiceCall reset = ServiceCall::session_proved(
      "POST", vault_path(vault_id, endpoints::kVaultResetSuffix), session, Sending::once);
  reset.header(endpoints::kTargetVaultHeader, vault_id);
  if (kind == kLegacyKind) {
    VELMOR_ASSIGN_OR_RETURN(
        HttpHeader passphrase,
        sealed_header(session, endpoints::kVaultPassphraseHeader, vault_id, secret));
    reset.header(std::move(passphrase));
    return reset;
  }
  // An unrecognised kind, an empty one included, ends here with an error before any request is
  // sent.
  const std::optional<AccountProofKind> proof = read_account_proof_kind(kind);
  if (!proof) return err(ClientError::text(kChooseAccountProofText));
  VELMOR_ASSIGN_OR_RETURN(SecretString body,
                          account_proof_body(session, *proof, vault_id, secret, kResetLabel));
  reset.json_body(std::move(body));
  if (*proof == AccountProofKind::pin) {
    // A PIN also needs the account secret kept in the session; without it the reset stops here,
    // unsent.
    if (session.account_auth_secret.empty())
      return err(ClientError::text(kResetNeedsAccountAccessText));
    VELMOR_ASSIGN_OR_RETURN(HttpHeader account_key,
                            sealed_header(session, endpoints::kAccountKeyEnvelopeHeader, vault_id,
                                          session.account_auth_secret.view()));
    reset.header(std::move(account_key));
  }
  return reset;
}

}  // namespace

Result<ClientStatus> reset_vault_blocking(VaultResetRequest request,
                                          const StatusEnvironment& environment) {
  // An absent kind means the legacy passphrase proof. The view points into `request`, which must
  // stay alive and unchanged while `kind` is in use.
  const std::string_view kind =
      request.proof_kind ? std::string_view(*request.proof_kind) : kLegacyKind;
  const std::uint64_t epoch = account_epoch();
  // For account proofs this same field carries the proof's secret, so only the error text depends
  // on the kind.
  if (request.passphrase.empty()) {
    return err(ClientError::text(kind == kLegacyKind ? kResetPassphraseMissingText
                                                     : kResetProofMissingText));
  }
  VELMOR_RETURN_IF_ERROR(check_vault_id(request.vault_id));
  {
    // The enclosing braces end the life of the credentials and the request before status is
    // collected.
    VELMOR_ASSIGN_OR_RETURN(StoredCredentials loaded,
                            load_session_for_vault_command(kSignInBeforeResetText));
    VELMOR_ASSIGN_OR_RETURN(StoredCredentials session, renew_session_when_due(std::move(loaded)));
    // Loading or renewing may overlap a sign-in change; stopping here keeps the old account's
    // credentials from being sent.
    if (account_epoch() != epoch) return err(ClientError::text(kResetSignInChangedText));
    VELMOR_ASSIGN_OR_RETURN(
        ServiceCall reset, build_reset(session, kind, request.vault_id, request.passphrase.view()));
    VELMOR_RETURN_IF_ERROR(reply_status(send_service_call(reset)));
  }
  // The service has already accepted the reset by now, so this error does not mean the vault was
  // left as it was.
  if (account_epoch() != epoch) return err(ClientError::text(kResetForPreviousAccountText));
  return collect_client_status(std::nullopt, environment);
}

}  // namespace velmor::app

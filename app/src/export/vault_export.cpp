#include "velmor/app/export/vault_export.hpp"

#include "velmor/app/client/account_vault_requests.hpp"
#include "velmor/app/client/command_token_refresh.hpp"
#include "velmor/app/client/service_call.hpp"
#include "velmor/app/client/service_error.hpp"
#include "velmor/app/vaults/vault_session.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/core/service/service_endpoints.hpp"

namespace velmor::app {

Result<ServiceReply> fetch_vault_export(const StoredCredentials& session, std::string_view vault_id,
                                        const SecretString& passphrase) {
  const bool account_based = passphrase.empty() && !session.account_auth_secret.empty();
  const std::string_view secret =
      account_based ? session.account_auth_secret.view() : passphrase.view();
  VELMOR_ASSIGN_OR_RETURN(std::string envelope, seal_passphrase_for_account(
                                                    session, vault_id, secret, kVaultExportLabel));
  return send_service_call(
      ServiceCall::session_proved("GET", endpoints::kVaultExport, session, Sending::once)
          .header(endpoints::kTargetVaultHeader, vault_id)
          .header(account_based ? endpoints::kAccountKeyEnvelopeHeader
                                : endpoints::kVaultPassphraseHeader,
                  envelope));
}

ExportSaveOutcome export_vault(const ExportSaveDialog& save, std::string_view vault_id,
                               const SecretString& passphrase) {
  // The id travels in a header: a refused id ends the command before anything else.
  VELMOR_RETURN_IF_ERROR(check_vault_id(vault_id));
  VELMOR_ASSIGN_OR_RETURN(StoredCredentials session,
                          load_session_for_vault_command("Sign in first."));
  VELMOR_ASSIGN_OR_RETURN(ServiceReply reply, fetch_vault_export(session, vault_id, passphrase));
  if (!reply && reply.error().status() == 401) {
    VELMOR_ASSIGN_OR_RETURN(StoredCredentials renewed, refresh_access_token(session));
    VELMOR_ASSIGN_OR_RETURN(reply, fetch_vault_export(renewed, vault_id, passphrase));
  }
  if (!reply) return err(service_request_error(std::move(reply).error()));
  // The shared client has already refused a body over kMaxReplyBodyBytes with its own text.
  SecretString text;
  append_valid_utf8(reply->body.view(), text);
  return save_export_file(save, kVaultExportFileName, text.bytes());
}

}  // namespace velmor::app

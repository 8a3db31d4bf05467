/*
 * Downloads one vault's export and passes it to a save dialog. The command checks the id, loads
 * the session and asks the service, renewing the access token and asking again when the first
 * reply is a 401. The session that got the reply then reads the vault list, which only supplies a
 * title and a default file name. Each request carries one sealed secret, the vault passphrase or
 * the account's own, and the header name tells the two apart.
 */
#include "velmor/app/export/vault_export.hpp"

#include <cstddef>
#include <string>

#include "velmor/app/client/account_vault_requests.hpp"
#include "velmor/app/client/command_token_refresh.hpp"
#include "velmor/app/client/service_call.hpp"
#include "velmor/app/client/service_error.hpp"
#include "velmor/app/status/status_refresh.hpp"
#include "velmor/app/vaults/vault_session.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/core/service/service_endpoints.hpp"

namespace velmor::app {

Result<ServiceReply> fetch_vault_export(const StoredCredentials& session, std::string_view vault_id,
                                        const SecretString& passphrase) {
  // A given passphrase wins; the account secret is used just when the passphrase is empty. With
  // both empty this is false and the empty passphrase is what gets sealed.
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

namespace {

constexpr std::size_t kFileNameAliasLimit = 64;

// Works byte by byte, so a byte outside the kept ASCII set becomes one dash: "My vault/é" gives
// "My-vault---", the é being two bytes in UTF-8. The result is ASCII of at most 64 bytes, so the
// cut cannot split a character.
std::string file_name_part(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (out.size() == kFileNameAliasLimit) break;
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.';
    out.push_back(kept ? c : '-');
  }
  return out;
}

}  // namespace

VaultExportNaming vault_export_naming(std::string_view vault_id,
                                      const ClientVaultSummary* summary) {
  std::string alias = summary != nullptr ? file_name_part(summary->user_vault_id) : std::string();
  // Non-empty text never shrinks to nothing above, so the id steps in only when there is no
  // summary or its user_vault_id is empty.
  if (alias.empty()) alias = file_name_part(vault_id);
  std::string name =
      summary != nullptr && !summary->name.empty() ? summary->name : std::string(vault_id);
  VaultExportNaming naming;
  naming.title = std::string(kExportDialogTitle) + " of " + to_valid_utf8(name);
  naming.default_name = std::string(kVaultExportFilePrefix) + alias + ".json";
  return naming;
}

ExportSaveOutcome export_vault(const ExportSaveDialog& save, std::string_view vault_id,
                               const SecretString& passphrase) {
  // The id travels in a header: a refused id ends the command before anything else.
  VELMOR_RETURN_IF_ERROR(check_vault_id(vault_id));
  VELMOR_ASSIGN_OR_RETURN(StoredCredentials session,
                          load_session_for_vault_command("Sign in first."));
  VELMOR_ASSIGN_OR_RETURN(ServiceReply reply, fetch_vault_export(session, vault_id, passphrase));
  // One renewal only: a second 401 leaves this block as a failed reply and ends in the error
  // below.
  if (!reply && reply.error().status() == 401) {
    VELMOR_ASSIGN_OR_RETURN(StoredCredentials renewed, refresh_access_token(session));
    VELMOR_ASSIGN_OR_RETURN(reply, fetch_vault_export(renewed, vault_id, passphrase));
    // The vault list below must use the renewed credentials, as the old token was just refused.
    session = std::move(renewed);
  }
  if (!reply) return err(service_request_error(std::move(reply).error()));
  // The shared client has already refused a body over kMaxReplyBodyBytes with its own text.
  SecretString text;
  append_valid_utf8(reply->body.view(), text);
  // The dialog names the vault; a list that cannot be read leaves its id to name it.
  const auto vaults = fetch_vault_list(session);
  // Points into vaults, which therefore has to stay alive until the naming is made.
  const ClientVaultSummary* summary = nullptr;
  if (vaults) {
    for (const auto& vault : *vaults) {
      if (vault.id == vault_id) summary = &vault;
    }
  }
  const VaultExportNaming naming = vault_export_naming(vault_id, summary);
  return save_export_file(save, naming.default_name, text.bytes(), naming.title);
}

}  // namespace velmor::app

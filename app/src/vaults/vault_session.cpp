/*
 * Helpers for vault commands: they load the stored sign-in, refresh its access token when due, and
 * look vaults up in it. Ids are matched with same_vault_id, not as plain text, because one vault
 * may be spelled in several ways.
 */
#include "velmor/app/vaults/vault_session.hpp"

#include <algorithm>

#include "velmor/app/client/command_token_refresh.hpp"
#include "velmor/base/unix_time.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/core/routing/vault_id.hpp"
#include "velmor/core/session/session_token_claims.hpp"

namespace velmor::app {

Result<StoredCredentials> load_session_for_vault_command(std::string_view signed_out_text) {
  VELMOR_ASSIGN_OR_RETURN(auto loaded, load_stored_credentials());
  if (!loaded.has_value()) return err(ClientError(std::string(signed_out_text)));
  return std::move(*loaded);
}

Result<StoredCredentials> renew_session_when_due(StoredCredentials session) {
  // If either time is unavailable the session is returned unrefreshed. With a due time of 1000, a
  // clock at 999 keeps the token and 1000 refreshes it.
  const std::optional<std::uint64_t> due = token_times(session.access_token.view());
  const std::optional<std::uint64_t> now = unix_time_now();
  if (!due.has_value() || !now.has_value() || *now < *due) return session;
  return refresh_access_token(session);
}

Status<> check_vault_id(std::string_view vault_id) {
  VELMOR_RETURN_IF_ERROR(parse_vault_id(vault_id));
  return {};
}

// A saved passphrase entry's spelling wins over the selected vault's, and an unknown id comes back
// as given.
std::string session_spelling_of(const StoredCredentials& session, std::string_view vault_id) {
  for (const auto& [saved_id, passphrase] : session.vault_passphrases) {
    if (same_vault_id(saved_id.view(), vault_id)) return std::string(saved_id.view());
  }
  if (same_vault_id(session.vault_id.view(), vault_id)) return std::string(session.vault_id.view());
  return std::string(vault_id);
}

bool has_saved_passphrase_entry(const StoredCredentials& session, std::string_view vault_id) {
  return std::any_of(
      session.vault_passphrases.begin(), session.vault_passphrases.end(),
      [&](const auto& entry) { return same_vault_id(entry.first.view(), vault_id); });
}

// A saved entry counts even if its passphrase is empty, whereas the selected vault's own field
// must be non-empty.
bool session_keeps_passphrase(const StoredCredentials& session, std::string_view vault_id) {
  return has_saved_passphrase_entry(session, vault_id) ||
         (same_vault_id(session.vault_id.view(), vault_id) && !session.vault_passphrase.empty());
}

}  // namespace velmor::app

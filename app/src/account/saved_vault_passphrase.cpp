/*
 * Finds the passphrase saved for one vault: the per-vault map comes first, then the session's
 * single passphrase, which counts only for the session's own vault.
 */
#include "velmor/app/account/saved_vault_passphrase.hpp"

namespace velmor::app {

std::optional<SecretString> saved_vault_passphrase(const StoredCredentials& session,
                                                   std::string_view vault_id) {
  // An entry with an empty passphrase counts as absent.
  if (auto it = session.vault_passphrases.find(vault_id);
      it != session.vault_passphrases.end() && !it->second.empty()) {
    return it->second.clone();
  }
  if (session.vault_id.view() == vault_id && !session.vault_passphrase.empty()) {
    return session.vault_passphrase.clone();
  }
  return std::nullopt;
}

}  // namespace velmor::app

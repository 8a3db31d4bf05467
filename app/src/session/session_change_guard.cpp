/*
 * Edits the stored session without writing over a different sign-in. update_session_if_unchanged
 * takes the refresh lock, reloads the credentials, compares them with those the caller started
 * from, and only then runs the edit and saves. The other functions are edits of this kind: they
 * change the object in memory and leave the saving to their caller.
 */
#include "velmor/app/session/session_change_guard.hpp"

#include <algorithm>
#include <array>

#include "velmor/core/records/same_sign_in.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/core/routing/vault_id.hpp"
#include "velmor/core/session/session_refresh_lock.hpp"

namespace velmor::app {

Result<StoredCredentials> update_session_if_unchanged(const StoredCredentials& starting,
                                                      const SessionChange& change) {
  // Held until return, so the reload, the comparison, the edit and the save are one step to others
  // that take this lock.
  auto lock = acquire_session_refresh_lock();
  if (!lock) return err(std::move(lock).error());
  VELMOR_ASSIGN_OR_RETURN(StoredCredentials reloaded,
                          load_signed_in_credentials(kSignedOutMeanwhileText));
  // Only the `sid` of the tokens is compared, so a renewal in the meantime still passes.
  const std::array<std::string_view, 1> tokens = {starting.access_token.view()};
  if (reloaded.vault_id.view() != starting.vault_id.view() ||
      reloaded.install_private_key.view() != starting.install_private_key.view() ||
      !same_sign_in_any(reloaded, starting.gateway_url.view(), starting.install_id.view(),
                        tokens)) {
    return err(std::string(kSignInChangedText));
  }
  // The edit goes onto the reloaded copy, not onto starting, so tokens renewed in the meantime are
  // kept.
  change(reloaded);
  auto saved = save_stored_credentials(reloaded);
  if (!saved) return err(std::move(saved).error());
  return reloaded;
}

void remember_vault_passphrase(StoredCredentials& session, std::string_view vault_id,
                               std::string_view passphrase) {
  passphrase_map_assign(session.vault_passphrases, vault_id, passphrase);
}

// Sets the current passphrase as well as the map entry; vault_id is left alone.
void remember_unlocked_vault_passphrase(StoredCredentials& session, std::string_view vault_id,
                                        std::string_view passphrase) {
  session.vault_passphrase = SecretString(passphrase);
  passphrase_map_assign(session.vault_passphrases, vault_id, passphrase);
}

// Deleting a vault that is not selected, with account_only false, drops just its map entry and
// clears the setup flag. Otherwise the selection moves to the replacement, with account_only even
// if another vault was selected. replacement_vault_id is read again after vault_id is overwritten,
// so it must not be a view into that field.
void forget_deleted_vault(StoredCredentials& session, std::string_view deleted_vault_id,
                          bool account_only, std::string_view replacement_vault_id) {
  // One vault may be spelled in several ways (hyphenated or bare UUID); the ids are compared
  // as vaults, and the replacement is stored as given.
  std::erase_if(session.vault_passphrases, [&](const auto& entry) {
    return same_vault_id(entry.first.view(), deleted_vault_id);
  });
  if (same_vault_id(session.vault_id.view(), deleted_vault_id) || account_only) {
    session.vault_id = SecretString(replacement_vault_id);
    // The deleted vault's entry is already gone, so its passphrase cannot be picked up here;
    // without a match the current passphrase becomes empty.
    auto replacement = std::find_if(
        session.vault_passphrases.begin(), session.vault_passphrases.end(),
        [&](const auto& entry) { return same_vault_id(entry.first.view(), replacement_vault_id); });
    session.vault_passphrase = replacement != session.vault_passphrases.end()
                                   ? replacement->second.clone()
                                   : SecretString();
    session.primary_vault_setup_required = account_only;
  } else {
    session.primary_vault_setup_required = false;
  }
}

void select_vault(StoredCredentials& session, std::string_view vault_id) {
  session.vault_id = SecretString(vault_id);
}

// Files the passphrase under the current vault_id, so the vault has to be selected first.
void complete_first_vault_setup(StoredCredentials& session, std::string_view passphrase) {
  session.vault_passphrase = SecretString(passphrase);
  passphrase_map_assign(session.vault_passphrases, session.vault_id.view(), passphrase);
  session.primary_vault_setup_required = false;
}

void replace_account_auth_secret(StoredCredentials& session, std::string_view account_auth_secret) {
  session.account_auth_secret = SecretString(account_auth_secret);
}

}  // namespace velmor::app

/*
 * Writes a finished sign-in to this device under the session refresh lock, in a fixed order: the
 * session record, the signed-out marker, then the remembered account. Passphrases of the earlier
 * record are carried over when gateway, account and selected vault are the same, and are then cut
 * down to the vaults the account owns. The caller's session is changed on the way and ends up
 * holding what was saved.
 */
#include "velmor/app/account/sign_in_persistence.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "velmor/app/session/account_epoch.hpp"
#include "velmor/core/records/encrypted_record.hpp"
#include "velmor/core/records/remembered_account.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/core/service/service_url.hpp"
#include "velmor/core/session/session_refresh_lock.hpp"
#include "velmor/core/session/session_token_claims.hpp"

namespace velmor::app {
namespace {

bool owned(std::span<const std::string> vault_ids, std::string_view vault_id) {
  return std::find(vault_ids.begin(), vault_ids.end(), vault_id) != vault_ids.end();
}

// The stored session is the same account on the same gateway with the same selected vault.
bool same_target(const StoredCredentials& stored, const StoredCredentials& session,
                 std::string_view account_identity) {
  if (without_trailing_slashes(stored.gateway_url.view()) !=
      without_trailing_slashes(session.gateway_url.view())) {
    return false;
  }
  // A stored token without a readable subject matches no account, so its passphrases are not
  // carried over.
  auto subject = token_subject(stored.access_token.view());
  return subject && *subject == account_identity &&
         stored.vault_id.view() == session.vault_id.view();
}

Result<void> lift_signed_out_marker() {
  auto marker = signed_out_marker_path();
  if (!marker) return err(std::move(marker).error());
  std::error_code ec;
  // Only a marker whose metadata can be read is removed; an absent one is nothing to do.
  (void)std::filesystem::status(*marker, ec);
  if (ec) return {};
  // When the marker has vanished since the check, remove returns false without setting the code,
  // and that counts as success.
  if (!std::filesystem::remove(*marker, ec) && ec) {
    return err(ClientError::io("remove signed-out marker", ec).message());
  }
  return {};
}

}  // namespace

Result<void> persist_sign_in(const SignInPersistence& context, StoredCredentials& session,
                             std::span<const std::string> account_vault_ids) {
  auto lock = acquire_session_refresh_lock();
  if (!lock) return err(std::move(lock).error());
  // Checked under the lock and before any write, so a sign-in whose epoch has passed leaves the
  // stored records as they were.
  if (account_epoch() != context.epoch) return err(std::string(kSignInCancelledText));

  // A stored record that can never be opened is replaced by this sign-in's own.
  auto loaded = load_stored_credentials_to_replace();
  if (!loaded) return err(std::move(loaded).error());
  if (loaded->has_value() && same_target(**loaded, session, context.account_identity)) {
    session.vault_passphrase = std::move((*loaded)->vault_passphrase);
    session.vault_passphrases = clone_passphrase_map((*loaded)->vault_passphrases);
  }

  // Runs for carried-over and new passphrases alike: with A and C in the map and A and B owned,
  // only A stays. An empty list of owned vaults drops them all.
  std::erase_if(session.vault_passphrases,
                [&](const auto& entry) { return !owned(account_vault_ids, entry.first.view()); });
  if (!owned(account_vault_ids, session.vault_id.view())) session.vault_passphrase = SecretString();

  auto saved = save_stored_credentials(session);
  if (!saved) return err(std::move(saved).error());
  // Lifted only after the save, so a failed save leaves the device marked as signed out.
  VELMOR_RETURN_IF_ERROR(lift_signed_out_marker());

  if (context.remember_passphrase) {
    RememberedAccount remembered{.email = session.email.clone(),
                                 .gateway_url = SecretString(context.gateway_url),
                                 .passphrase = SecretString(context.password)};
    auto kept = save_remembered_account(remembered);
    if (!kept) return err(std::move(kept).error());
    return {};
  }
  // Without the remember choice, a record kept by an earlier sign-in must go too. The session is
  // already saved here, and an error does not undo that.
  auto path = remembered_account_path();
  if (!path) return err(std::move(path).error());
  auto deleted = delete_credential_record(kRememberedAccountLabel, *path);
  if (!deleted) return err(std::move(deleted).error());
  return {};
}

}  // namespace velmor::app

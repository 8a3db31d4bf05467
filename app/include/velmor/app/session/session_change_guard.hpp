#pragma once
// The session-change guard: the one way a command writes into the stored session after it has
// spent time talking to the service. Meanwhile the user may have signed out, signed in again or
// switched account, and the bridge or another process may have renewed the tokens. The guard
// never saves the command's own, possibly stale copy: under the session refresh lock it reloads
// the stored session, checks that it is still the sign-in the command started from, applies the
// command's change to the reloaded record and saves that. A renewal done in the meantime is
// kept, and a sign-out or account switch is never undone.

#include <functional>
#include <string>
#include <string_view>

#include "velmor/base/result.hpp"
#include "velmor/core/records/stored_credentials.hpp"

namespace velmor::app {

inline constexpr std::string_view kSignedOutMeanwhileText =
    "You were signed out while this operation completed. Sign in again.";
inline constexpr std::string_view kSignInChangedText =
    "Your sign-in changed while this operation completed. Retry from your current account.";

// A change applied to the reloaded session; it cannot fail.
using SessionChange = std::function<void(StoredCredentials&)>;

// The reloaded session with `change` applied, exactly as saved. Fails with the lock's text, the
// load failure's text, kSignedOutMeanwhileText when nothing is stored, kSignInChangedText when
// the stored session has another selected vault, installation key, gateway or `sid` than
// `starting` (or `starting` has no install id), or the save failure's text. Blocking.
Result<StoredCredentials> update_session_if_unchanged(const StoredCredentials& starting,
                                                      const SessionChange& change);

// ---- the change steps of the commands that write late ----

// `vault_passphrases`[vault_id] := passphrase, replacing an earlier entry.
void remember_vault_passphrase(StoredCredentials& session, std::string_view vault_id,
                               std::string_view passphrase);

// The passphrase of a vault unlocked with "remember": the single saved passphrase and the map
// entry both take it.
void remember_unlocked_vault_passphrase(StoredCredentials& session, std::string_view vault_id,
                                        std::string_view passphrase);

// After the service deleted `deleted_vault_id`: its passphrase goes; when it was the selected
// vault, or the account kept no vault of its own (`account_only`), the selection moves to
// `replacement_vault_id` with that vault's saved passphrase (or none). Ids name one vault in
// any of their spellings.
void forget_deleted_vault(StoredCredentials& session, std::string_view deleted_vault_id,
                          bool account_only, std::string_view replacement_vault_id);

// The vault the service created as the account's first becomes the selected vault.
void select_vault(StoredCredentials& session, std::string_view vault_id);

// The first vault is admitted and its recovery capsule uploaded: its passphrase is saved both
// ways and setup is no longer required.
void complete_first_vault_setup(StoredCredentials& session, std::string_view passphrase);

// A new account password gives a new account auth secret.
void replace_account_auth_secret(StoredCredentials& session, std::string_view account_auth_secret);

// The vault password change is remember_vault_passphrase_change (account vault requests), the
// gateway move of the status refresh set_credentials_gateway_url (status assembly).

}  // namespace velmor::app

#pragma once
// The stored session as the vault commands take it: loaded with the command's own text for a
// signed-out device, renewed before a request that is sent only once, and the spelling under
// which it already names a vault (ids in other spellings name the same vault).

#include <string>
#include <string_view>

#include "velmor/base/result.hpp"
#include "velmor/core/records/stored_credentials.hpp"

namespace velmor::app {

// The stored session; the load failure's text, or `signed_out_text` when none is stored.
Result<StoredCredentials> load_session_for_vault_command(std::string_view signed_out_text);

// `session` renewed (refresh_access_token) when its access token is due by now, else unchanged;
// the renewal's failure text otherwise.
Result<StoredCredentials> renew_session_when_due(StoredCredentials session);

// Fails with the id parser's text unless `vault_id` is a vault id. Page input goes into request
// paths and headers only after this check.
Status<> check_vault_id(std::string_view vault_id);

// The spelling of `vault_id` that `session` already uses: a key of its saved passphrases, else
// its selected vault, naming the same vault; `vault_id` itself when it has neither.
std::string session_spelling_of(const StoredCredentials& session, std::string_view vault_id);

// Whether the saved passphrases of `session` have an entry for `vault_id`, in any spelling.
[[nodiscard]] bool has_saved_passphrase_entry(const StoredCredentials& session,
                                              std::string_view vault_id);

// Whether `session` keeps a passphrase for `vault_id`: an entry in its saved passphrases, or
// the vault is the selected one and its single passphrase is saved.
[[nodiscard]] bool session_keeps_passphrase(const StoredCredentials& session,
                                            std::string_view vault_id);

}  // namespace velmor::app

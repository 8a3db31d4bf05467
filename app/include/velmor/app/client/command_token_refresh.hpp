#pragma once
// Token renewal for the page commands. A refresh token buys one new pair only, and the stored
// session is shared with the bridge and with other processes of the user, so every renewal runs
// under the cross-process session refresh lock and first looks whether somebody else has just
// renewed; it then takes that pair instead of spending the refresh token again.
//
// A renewed pair whose storing failed goes into one process-wide slot, where the next renewal
// finds it. The slot is emptied after a successful store, at sign-out and when an account
// deletion is cleaned up.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"
#include "velmor/core/records/stored_credentials.hpp"

namespace velmor::app {

// The service's token reply (renewal, sign-in, registration). All three members are required,
// each once; the texts are wiped when dropped.
struct AuthTokens {
  SecretString access_token;
  SecretString refresh_token;
  SecretString vault_id;
};

// Reads a token reply; fails with the JSON reader's text (with " at line L column C" when the
// position is known), never quoting the reply.
Result<AuthTokens> read_auth_tokens(std::string_view body);

// Renewed credentials (normally as now stored), or the failure. `credentials` is not changed.
Result<StoredCredentials> refresh_access_token(const StoredCredentials& credentials);

// The service answered 409: the refresh token was already spent.
struct RefreshConflict {};
using RefreshOutcome = std::variant<StoredCredentials, RefreshConflict, ClientError>;

// One POST /api/v1/auth/refresh from `from`: a copy of `from` with the new pair, a conflict, or
// the failure. Sets and clears the refresh path's busy gate and counts failures.
RefreshOutcome post_token_refresh(const StoredCredentials& from);

// Credentials of the same sign-in renewed by somebody else: the slot's pair (stored on the way),
// or a stored session with other tokens. None otherwise.
std::optional<StoredCredentials> find_renewed_pair(const StoredCredentials& credentials);

// Stores the renewed pair `renewed` (renewed from `from`) into the stored session when that
// still belongs to the same sign-in, and gives the credentials to use.
Result<StoredCredentials> save_refreshed_pair(const StoredCredentials& renewed,
                                              const StoredCredentials& from);

void cache_refreshed_pair(const StoredCredentials& credentials);
void clear_refreshed_token_cache();

// Consecutive renewals that failed with a status of 500 or more or without a reply; 0 after a
// successful renewal reply. It sets the growing wait of the refresh path's busy gate.
std::uint32_t command_refresh_failure_count();

}  // namespace velmor::app

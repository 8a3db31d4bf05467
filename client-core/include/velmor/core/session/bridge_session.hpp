#pragma once
// The bridge's in-memory session and its renewal.
//
// One renewal runs at a time in the process (the session's renewal lock, granted in request
// order) and on the computer (the session refresh lock file); callers that queued behind a
// renewal use its result instead of renewing again. A pair renewed by another process is
// adopted from the stored session; a renewed pair is written back only while the stored
// session is still the same sign-in, and stays in memory until that write succeeds.
//
// Lock order: the renewal lock, then the lock file, then the secrets' reader-writer lock. The
// secrets' lock is held only to copy or update, never across a request, a file operation or
// another lock's wait.

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"
#include "velmor/core/async/async_mutex.hpp"
#include "velmor/core/async/async_rw_lock.hpp"
#include "velmor/core/crypto/installation_identity.hpp"
#include "velmor/core/crypto/installation_proof.hpp"
#include "velmor/core/net/http_client.hpp"
#include "velmor/core/records/stored_credentials.hpp"
#include "velmor/core/records/vault_passphrase_map.hpp"
#include "velmor/core/session/cooldown_registry.hpp"
#include "velmor/core/session/retry_backoff.hpp"
#include "velmor/core/session/session_refresh_lock.hpp"
#include "velmor/platform/shared_mutex.hpp"

namespace velmor {

// The renewable pair and what the renewal knows about it. Every text is wiped before it is
// replaced or released.
struct SessionSecrets {
  SessionSecrets() {}
  SecretString access_token;
  SecretString refresh_token;
  SecretString previous_refresh_token;  // the refresh token the last renewal replaced
  // Present while a pair renewed in memory has not reached the stored session: the access
  // token the stored session may still hold.
  std::optional<SecretString> unsaved_previous_access_token;
  std::uint64_t generation = 0;    // raised (saturating) each time the pair is replaced
  std::uint64_t renewal_time = 0;  // Unix seconds; 0 when unknown

  SessionSecrets clone() const;
};

// Wipes every text of `secrets` and leaves them empty (the unsaved token absent).
void drop_session_secrets(SessionSecrets& secrets);

// The renewable part, shared by the bridge's session and the operations in flight.
struct SessionState {
  std::string gateway_url;
  std::shared_ptr<InstallationKey> installation_key;
  AsyncRwLock secrets_lock;
  SessionSecrets secrets;  // guarded by secrets_lock
  // Set, under secrets_lock, when the bridge dropped this session: a renewal that ends later
  // never puts a pair back into it.
  bool cleared = false;
  AsyncMutex renewal_lock;
  CooldownRegistry cooldowns;  // only endpoints::kTokenRefresh is used
  std::atomic<std::uint32_t> failure_count{0};
  // The stored sign-in of this profile: the lock file is used and renewed pairs are stored.
  bool store_backed = true;
  // How long the renewal waits for another holder of the lock file.
  std::chrono::milliseconds refresh_lock_wait = kSessionRefreshLockWait;
  // Time-outs of the refresh request.
  std::chrono::milliseconds refresh_connect_timeout = std::chrono::seconds(8);
  std::chrono::milliseconds refresh_stall_timeout = std::chrono::seconds(20);
  // The whole refresh exchange: the renewal holds the refresh lock, which other processes wait
  // for at most kSessionRefreshLockWait.
  std::chrono::milliseconds refresh_whole_timeout = std::chrono::seconds(30);
};

// The bridge's handle on the signed-in session.
struct BridgeSession {
  std::string gateway_url;
  // The service's pinned passphrase key (base64url, white space trimmed): seals envelopes.
  std::string server_passphrase_key;
  // The account's default vault, as the stored sign-in names it.
  std::string vault_id;
  mutable platform::SharedMutex passphrase_lock;
  VaultPassphraseMap passphrase_cache;  // guarded by passphrase_lock
  std::atomic<bool> cleared{false};
  bool reload_from_stored_session = true;
  std::shared_ptr<SessionState> state;
};

// The session of a stored sign-in: its gateway, the pinned passphrase key, its default vault,
// its installation key, its pair at generation 0 with the access token's renewal time,
// store-backed. The passphrase cache starts with every non-empty entry of
// `vault_passphrases`, then `vault_passphrase` under `vault_id` where that vault has none.
// Fails with "this session predates installation proof; sign in again" (no `install_id` or no
// `install_private_key`), the installation key's own texts, or "the Velmor server passphrase
// public key is not pinned in this client build".
Result<std::shared_ptr<BridgeSession>> bridge_session_from_stored(const StoredCredentials& stored);

// The access token and generation a request was signed with, as a 401 reply hands them back.
struct SeenPair {
  SeenPair(SecretString token, std::uint64_t gen)
      : access_token(std::move(token)), generation(gen) {}
  SecretString access_token;
  std::uint64_t generation;
};

// Renews the session's pair. Without a seen pair only a pair whose renewal time has come is
// renewed; with one only if the session still holds that token and generation.
asio::awaitable<Status<>> renew_session(std::shared_ptr<SessionState> state, HttpClient client,
                                        std::optional<SeenPair> seen);

struct SignedSessionRequest {
  SecretString access_token;
  InstallationProof proof;
  std::uint64_t generation = 0;
};

// The current access token, a proof for the request (family = its `sid`) and the generation.
// Fails with "local session has been cleared" when the token is empty, or the errors of the
// claims and of the proof. The body is hashed outside every lock.
asio::awaitable<Result<SignedSessionRequest>> sign_with_current_session(
    std::shared_ptr<SessionState> state, std::string method, std::string path, SecretString body);

// The stored sign-in is this session's: same gateway (trailing `/` ignored) and the same
// `sub` in the session's access token and the stored one (unreadable claims: false).
asio::awaitable<bool> session_matches_stored(std::shared_ptr<BridgeSession> session,
                                             const StoredCredentials& stored);

// Wipes the secrets, clears the installation key and empties the passphrase cache.
asio::awaitable<void> clear_cached_session(std::shared_ptr<BridgeSession> session);

// Adopts a newer pair that another renewer stored, when it is the same sign-in and not a pair
// this session has already replaced or spent. The adopted access token when it is not yet
// due, else none.
asio::awaitable<std::optional<SecretString>> apply_renewed_session(
    std::shared_ptr<SessionState> state, const SessionSecrets& snapshot);

// Blocking: writes the new pair into the stored session if it is still the same sign-in
// (by the previous or the new access token); no stored session is success. Fails with
// "the stored session now belongs to a different sign-in; renewed pair kept in memory only".
Status<> store_renewed_pair(std::string_view gateway_url, std::string_view install_id,
                            std::string_view previous_access_token,
                            std::string_view new_access_token, std::string_view new_refresh_token);

// Counts a failed renewal and sets the refresh cooldown: the retry-after wait when the
// service named one (0 becomes 1, above 900 becomes 900), else the failure backoff. Returns
// the wait now pending for the refresh path.
BackoffDuration schedule_refresh_retry(SessionState& state,
                                       std::optional<std::uint64_t> retry_after_seconds);

// A vault's passphrase from the cache, reloading the stored session's passphrases when the
// cache has none, but only from a stored session that `session_matches_stored`.
asio::awaitable<std::optional<SecretString>> cached_vault_passphrase(
    std::shared_ptr<BridgeSession> session, std::string vault_id);

// Copies cached non-empty passphrases into `target` where it has no entry for that vault.
void merge_vault_passphrases(const BridgeSession& session, VaultPassphraseMap& target);

// Retries the write of a pair that a renewal kept in memory only; quiet on failure.
asio::awaitable<void> persist_unsaved_pair(std::shared_ptr<SessionState> state);

}  // namespace velmor

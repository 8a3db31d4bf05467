/*
 * Keeps a session's token pair fresh in memory and in step with stored credentials that other
 * processes may renew too. renew_session takes the renewal lock, then for a store-backed session
 * the refresh lock shared between processes, tries to adopt a newer stored pair and only then
 * sends a refresh request. secrets_lock guards the tokens and is held for short copies and swaps,
 * not across requests or store access. A pair not yet saved is marked by
 * unsaved_previous_access_token until a save succeeds. The passphrase cache has its own lock, and
 * the cleared flags keep a dropped session from being refilled.
 */
#include "velmor/core/session/bridge_session.hpp"

#include <array>
#include <limits>
#include <mutex>
#include <variant>

#include "velmor/base/json_string.hpp"
#include "velmor/base/strict_json.hpp"
#include "velmor/base/unix_time.hpp"
#include "velmor/core/async/runtime.hpp"
#include "velmor/core/crypto/passphrase_envelope.hpp"
#include "velmor/core/records/same_sign_in.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/core/service/service_request.hpp"
#include "velmor/core/session/session_token_claims.hpp"

namespace velmor {
namespace {

constexpr std::size_t kQuotedBodyLimit = 300;

// Zero stands for an unreadable clock. Compared with a known renewal time it makes the token look
// not yet due, so a clock failure does not trigger a renewal.
std::uint64_t unix_now() {
  return unix_time_now().value_or(0);
}

// Stays at the maximum instead of wrapping to 0, so a generation never goes backwards.
std::uint64_t saturating_increment(std::uint64_t v) {
  return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
}

void wipe_text(SecretString& s) {
  s.clear();
}

// Resetting matters as much as clearing: for unsaved_previous_access_token, merely having a value
// means that the store still lacks the current pair.
void drop_optional(std::optional<SecretString>& s) {
  if (s) s->clear();
  s.reset();
}

// A reply body quoted in an error text: at most a few hundred bytes (cut on a character
// boundary), without control characters.
std::string quoted_body(std::string_view body) {
  // If a two-byte character occupies bytes 299 and 300, body[300] is a continuation byte and the
  // cut moves back to 299, leaving the whole character out.
  std::size_t cut = std::min(body.size(), kQuotedBodyLimit);
  if (cut < body.size()) {
    while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  }
  std::string out;
  // Read as unsigned char because bytes of multi-byte characters could be negative as plain char
  // and would then be dropped as control characters.
  for (unsigned char c : body.substr(0, cut)) {
    if (c < 0x20 || c == 0x7F) continue;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// Copies the whole set under one shared lock, so tokens, generation and renewal time belong
// together. The caller can then work on the copy across suspensions without holding the lock.
asio::awaitable<SessionSecrets> snapshot_of(SessionState& state) {
  auto read = co_await state.secrets_lock.lock_shared();
  co_return state.secrets.clone();
}

// Wipes a snapshot on every way out of the scope that owns it.
struct SnapshotWiper {
  // Held by reference, so the wiper must be declared after the secrets it covers; it is then
  // destroyed first, while they still exist.
  SessionSecrets& secrets;
  ~SnapshotWiper() { drop_session_secrets(secrets); }
};

ClientError renewal_failure(std::string text) {
  return ClientError(std::move(text));
}

}  // namespace

SessionSecrets SessionSecrets::clone() const {
  SessionSecrets copy;
  copy.access_token = access_token.clone();
  copy.refresh_token = refresh_token.clone();
  copy.previous_refresh_token = previous_refresh_token.clone();
  if (unsaved_previous_access_token) {
    copy.unsaved_previous_access_token = unsaved_previous_access_token->clone();
  }
  copy.generation = generation;
  copy.renewal_time = renewal_time;
  return copy;
}

// Leaves generation and renewal_time alone; clear_cached_session resets the renewal time itself.
void drop_session_secrets(SessionSecrets& secrets) {
  wipe_text(secrets.access_token);
  wipe_text(secrets.refresh_token);
  wipe_text(secrets.previous_refresh_token);
  drop_optional(secrets.unsaved_previous_access_token);
}

Result<std::shared_ptr<BridgeSession>> bridge_session_from_stored(const StoredCredentials& stored) {
  if (stored.install_id.empty() || stored.install_private_key.empty()) {
    return err(ClientError("this session predates installation proof; sign in again"));
  }
  auto key = load_installation_key(stored.install_id.view(), stored.install_private_key.view());
  if (!key) return err(std::move(key).error());
  auto pinned_key = pinned_passphrase_public_key();
  if (!pinned_key) return err(std::move(pinned_key).error());
  auto state = std::make_shared<SessionState>();
  state->gateway_url = std::string(stored.gateway_url.view());
  state->installation_key = std::move(key).value();
  state->secrets.access_token = stored.access_token.clone();
  state->secrets.refresh_token = stored.refresh_token.clone();
  // Zero means that no renewal time could be read from the token. renew_session then does not take
  // its early "not due yet" exit.
  state->secrets.renewal_time = token_times(stored.access_token.view()).value_or(0);
  auto session = std::make_shared<BridgeSession>();
  session->gateway_url = state->gateway_url;
  session->server_passphrase_key = std::move(pinned_key).value();
  session->vault_id = std::string(stored.vault_id.view());
  // Vault repair and password change leave the new passphrase only in the map, so the map's
  // entries come first; the selected vault's passphrase fills in only where the map has none.
  for (const auto& [id, passphrase] : stored.vault_passphrases) {
    if (!passphrase.empty())
      passphrase_map_insert(session->passphrase_cache, id.view(), passphrase.view());
  }
  if (!stored.vault_passphrase.empty()) {
    passphrase_map_insert(session->passphrase_cache, stored.vault_id.view(),
                          stored.vault_passphrase.view());
  }
  session->state = std::move(state);
  return session;
}

// Counts the failure even when the service named its own wait, so a later failure without one
// backs off from the higher count. The wait that was set is returned for use in the error text.
BackoffDuration schedule_refresh_retry(SessionState& state,
                                       std::optional<std::uint64_t> retry_after_seconds) {
  std::uint32_t before = state.failure_count.load();
  // A failed exchange reloads `before`, so it ends up as the count just ahead of this failure: the
  // first failure backs off with 0 and leaves 1. The count stops one below the maximum instead of
  // wrapping.
  while (!state.failure_count.compare_exchange_weak(
      before, before >= std::numeric_limits<std::uint32_t>::max() - 1 ? before : before + 1)) {
  }
  const BackoffDuration wait = retry_after_seconds
                                   ? retry_after_wait(clamp_retry_after(*retry_after_seconds))
                                   : failure_backoff_wait(before);
  return state.cooldowns.set_cooldown(endpoints::kTokenRefresh, wait,
                                      CooldownRegistry::Clock::now());
}

// Reads, changes and rewrites the stored record, so the caller must hold the session refresh lock
// throughout; otherwise another process could save between the load and the save.
Status<> store_renewed_pair(std::string_view gateway_url, std::string_view install_id,
                            std::string_view previous_access_token,
                            std::string_view new_access_token, std::string_view new_refresh_token) {
  auto loaded = load_stored_credentials();
  if (!loaded) return err(std::move(loaded).error());
  // Having no stored session counts as success: nothing is recreated after a sign-out, and callers
  // stop treating the pair as unsaved.
  if (!*loaded) return {};
  StoredCredentials& stored = **loaded;
  const std::array<std::string_view, 2> tokens = {previous_access_token, new_access_token};
  Status<> result;
  // Both tokens are offered for the match because the store may hold either the pair that was
  // replaced or the new one. On a mismatch the record stays untouched and the error makes callers
  // keep their unsaved marker.
  if (same_sign_in_any(stored, gateway_url, install_id, tokens)) {
    stored.access_token = SecretString(new_access_token);
    stored.refresh_token = SecretString(new_refresh_token);
    result = save_stored_credentials(stored);
  } else {
    result = err(ClientError(
        "the stored session now belongs to a different sign-in; renewed pair kept in memory only"));
  }
  // Reached after a save, a failed save and a mismatch alike, so the loaded secrets are wiped on
  // each of these paths.
  zeroize_stored_credentials(stored);
  return result;
}

namespace {

// The stored session read anew on the blocking pool; none when there is none or it cannot be
// read. Its secrets are wiped when the record is dropped.
asio::awaitable<std::optional<StoredCredentials>> reload_stored_session() {
  auto load = [] { return load_stored_credentials(); };
  auto loaded = co_await run_blocking(std::move(load));
  if (!loaded || !*loaded) co_return std::nullopt;
  co_return std::move(**loaded);
}

}  // namespace

// Takes over the stored pair if it belongs to the same sign-in and is neither the current pair nor
// one this session has already left behind. An empty result can mean that nothing was adopted or
// that the adopted pair is already due, so callers must reread the state instead of going on with
// `snapshot`.
asio::awaitable<std::optional<SecretString>> apply_renewed_session(
    std::shared_ptr<SessionState> state, const SessionSecrets& snapshot) {
  auto reloaded = co_await reload_stored_session();
  if (!reloaded) co_return std::nullopt;
  StoredCredentials& stored = *reloaded;

  if (!same_sign_in(stored, state->gateway_url, state->installation_key->install_id(),
                    snapshot.access_token.view())) {
    co_return std::nullopt;
  }
  if (stored.access_token.empty()) co_return std::nullopt;
  if (stored.access_token == snapshot.access_token &&
      stored.refresh_token == snapshot.refresh_token) {
    co_return std::nullopt;  // nothing newer is stored
  }
  if (!snapshot.previous_refresh_token.empty() &&
      snapshot.previous_refresh_token == stored.refresh_token) {
    co_return std::nullopt;  // the store holds the pair this session already replaced
  }
  // The store still holds the pair this session renewed away from and has not saved over
  // yet: its refresh token is spent, so it must not come back.
  if (snapshot.unsaved_previous_access_token &&
      *snapshot.unsaved_previous_access_token == stored.access_token) {
    co_return std::nullopt;
  }

  std::uint64_t renewal_time = 0;
  {
    auto write = co_await state->secrets_lock.lock();
    // The session may have been cleared while the store was being read; writing now would bring
    // its secrets back.
    if (state->cleared) co_return std::nullopt;
    SessionSecrets& s = state->secrets;
    drop_optional(s.unsaved_previous_access_token);
    s.access_token = stored.access_token.clone();
    // A stored record without a refresh token must not erase the one in memory, or the session
    // could not renew again.
    if (!stored.refresh_token.empty()) s.refresh_token = stored.refresh_token.clone();
    s.renewal_time = token_times(s.access_token.view()).value_or(0);
    // The new generation tells a waiting renew_session call that the pair its caller saw has been
    // replaced.
    s.generation = saturating_increment(s.generation);
    renewal_time = s.renewal_time;
  }
  // An unknown renewal time counts as usable here, so such a pair is not renewed again at once.
  if (renewal_time == 0 || unix_now() < renewal_time) co_return stored.access_token.clone();
  co_return std::nullopt;  // adopted, but already due: the caller renews it
}

namespace {

// Like the page commands' requests: below this for the stall time ends the refresh.
constexpr long kRefreshLowSpeedBytesPerSecond = 64;

// The refresh request for the pair `sent`: its body, signed with the installation proof of the
// refresh token's session family.
Result<HttpRequest> refresh_request(const SessionState& state, const SessionSecrets& sent) {
  // The proof is computed over this exact body, so the text must not change after signing. It is
  // moved into the request only at the end, when nothing reads it here any more.
  SecretString body =
      token_refresh_body(sent.refresh_token.view(), state.installation_key->install_id(),
                         RefreshBodyOrder::request_id_first);

  auto family = token_session_family(sent.refresh_token.view());
  if (!family) return err(std::move(family).error());
  auto proof = sign_installation_proof(*state.installation_key, "POST", endpoints::kTokenRefresh,
                                       body.view(), *family);
  if (!proof) return err(std::move(proof).error());

  // The limits are matched by position: connect, stall, whole, then the low-speed rate.
  HttpRequest request =
      service_request("POST", state.gateway_url, endpoints::kTokenRefresh,
                      {state.refresh_connect_timeout, state.refresh_stall_timeout,
                       state.refresh_whole_timeout, kRefreshLowSpeedBytesPerSecond});
  request.headers.push_back(json_content_type_header());
  add_install_proof_headers(request, *proof);
  request.body = std::move(body);
  return request;
}

// A reply's pair, wiped when dropped.
struct RenewedPair {
  SecretString access_token;
  SecretString refresh_token;
};
// A 409 that another process's renewal may explain.
struct RefreshConflict {};
using RefreshReply = std::variant<RenewedPair, RefreshConflict, ClientError>;

// What the refresh reply means. Failures that retry later set the refresh cool-down; a success
// clears it. `conflict_adoptable`: a 409 is the conflict rather than a failure.
RefreshReply classify_refresh_reply(SessionState& state, Result<HttpResponse> reply,
                                    const SessionSecrets& sent, bool conflict_adoptable) {
  if (!reply) {
    const auto wait = schedule_refresh_retry(state, std::nullopt);
    std::string text = "session renewal could not reach Velmor (" + reply.error().message() +
                       "); retrying automatically " + retry_after_suffix(wait);
    return std::move(reply).error().context(std::move(text));
  }

  const long status = reply->status;
  const auto retry_after = parse_retry_after(reply->header("Retry-After"));
  auto busy = [&](BackoffDuration wait) {
    return renewal_failure(
        "Velmor could not renew the session right now (" + http_status_text(status) +
        "); your sign-in is kept and renewal retries automatically " + retry_after_suffix(wait));
  };
  // Must come before the general 5xx case, which would ignore the service's own wait. A 503
  // without a usable Retry-After asks for 30 seconds, which still passes through
  // clamp_retry_after.
  if (status == 429 || status == 503) {
    return busy(schedule_refresh_retry(state, retry_after.value_or(30)));
  }
  if (status >= 500 && status <= 599) return busy(schedule_refresh_retry(state, std::nullopt));
  // A 409 that may no longer be adopted falls through to the next test and becomes a plain
  // failure, without a cool-down.
  if (status == 409 && conflict_adoptable) return RefreshConflict{};
  if (status < 200 || status > 299) {
    return renewal_failure("session could not be renewed (" + http_status_text(status) +
                           ") — open Velmor and sign in again: " + quoted_body(reply->body.view()));
  }

  state.failure_count.store(0);
  state.cooldowns.clear_refresh_cooldown();
  auto parsed = parse_strict_secret_json(reply->body.view(), "refresh response was not JSON");
  if (!parsed) return std::move(parsed).error();
  const SecretJson& json = *parsed;
  if (!json.is_object() || json.empty() || !json.contains("access_token") ||
      !json["access_token"].is_string()) {
    return renewal_failure("refresh response had no access_token");
  }
  RenewedPair pair;
  const auto& access_text = json["access_token"].get_ref<const SecretStdString&>();
  pair.access_token = SecretString(access_text.data(), access_text.size());
  // A reply may leave out the refresh token or send it empty; the token that was sent then stays
  // in use.
  if (json.contains("refresh_token") && json["refresh_token"].is_string() &&
      !json["refresh_token"].get_ref<const SecretStdString&>().empty()) {
    const auto& r = json["refresh_token"].get_ref<const SecretStdString&>();
    pair.refresh_token = SecretString(r.data(), r.size());
  } else {
    pair.refresh_token = sent.refresh_token.clone();
  }
  return pair;
}

// Takes the renewed pair into the session, keeping the pair it replaced until the store holds
// the new one, then saves it (a store-backed session) under the refresh lock `file_lock`.
asio::awaitable<void> adopt_renewed_pair(std::shared_ptr<SessionState> state,
                                         const SessionSecrets& sent, RenewedPair pair,
                                         std::shared_ptr<SessionRefreshLock> file_lock) {
  // Will hold the access token the store is expected to have still, which store_renewed_pair uses
  // to recognise the record.
  SecretString unsaved_copy;
  {
    auto write = co_await state->secrets_lock.lock();
    SessionSecrets& s = state->secrets;
    if (state->cleared) {
      // Dropped while the renewal ran: the pair stays out of memory. The stored sign-in still
      // gets it (when it is the same sign-in), since the refresh token that was sent is spent
      // now and a session built from the store later can only go on with the new one.
      unsaved_copy = sent.access_token.clone();
    } else {
      s.renewal_time = token_times(pair.access_token.view()).value_or(0);
      s.generation = saturating_increment(s.generation);
      // Keeps the oldest unsaved token. If A was renewed to B without being saved and B is now
      // renewed to C, the store still holds A, so the marker must stay A and not become B.
      if (!s.unsaved_previous_access_token) {
        s.unsaved_previous_access_token = sent.access_token.clone();
      }
      s.access_token = pair.access_token.clone();
      s.refresh_token = pair.refresh_token.clone();
      // Skipped when the service kept the refresh token. Otherwise the current token would also be
      // recorded as replaced, and apply_renewed_session would reject any stored pair that carries
      // it.
      if (!(pair.refresh_token == sent.refresh_token))
        s.previous_refresh_token = sent.refresh_token.clone();
      unsaved_copy = s.unsaved_previous_access_token->clone();
    }
  }
  if (!state->store_backed) co_return;

  // The job owns copies of its values and a share of the file lock, so it depends on nothing in
  // this coroutine's frame while it runs.
  auto store = [file_lock = std::move(file_lock), gateway = state->gateway_url,
                install_id = state->installation_key->install_id(),
                previous = std::move(unsaved_copy), access = std::move(pair.access_token),
                refresh = std::move(pair.refresh_token)] {
    return store_renewed_pair(gateway, install_id, previous.view(), access.view(), refresh.view());
  };
  auto stored = co_await run_blocking(std::move(store));
  if (stored) {
    auto write = co_await state->secrets_lock.lock();
    drop_optional(state->secrets.unsaved_previous_access_token);
  }
  // A failed write is dropped: the pair lives in memory and persist_unsaved_pair retries.
}

}  // namespace

// With `seen`, the caller has a reason to distrust the pair it used, and the renewal goes ahead
// unless that pair has been replaced. Without it, the renewal runs only when the token is due or
// its time is unknown. Success means that there is nothing more to do now, not that a request was
// sent.
asio::awaitable<Status<>> renew_session(std::shared_ptr<SessionState> state, HttpClient client,
                                        std::optional<SeenPair> seen) {
  // Locks are taken in a fixed order: this one, then the refresh lock, then secrets_lock for short
  // moments. persist_unsaved_pair follows the same order, so the two cannot block each other.
  auto renewal = co_await state->renewal_lock.lock();

  // Shared so that a blocking write still running after a cancellation keeps the file locked.
  std::shared_ptr<SessionRefreshLock> file_lock;
  if (state->store_backed) {
    const auto wait = state->refresh_lock_wait;
    auto acquire = [wait](std::stop_token stop) {
      return acquire_session_refresh_lock(stop, wait);
    };
    auto locked = co_await run_blocking(std::move(acquire));
    if (!locked) co_return err(std::move(locked).error());
    file_lock = std::make_shared<SessionRefreshLock>(std::move(locked).value());
  }

  SessionSecrets snapshot = co_await snapshot_of(*state);
  SnapshotWiper wipe_snapshot{snapshot};
  if (seen) {
    // Checked only after the locks are held: of several requests that failed with the same token,
    // the first renews and the rest find a new generation here and return.
    if (snapshot.generation != seen->generation || !(snapshot.access_token == seen->access_token)) {
      co_return Status<>{};  // renewed since the caller's request
    }
  } else if (snapshot.renewal_time != 0 && unix_now() < snapshot.renewal_time) {
    co_return Status<>{};
  }

  // During a cool-down a call without `seen` returns quietly, while a caller whose pair was in
  // doubt gets an error naming the remaining wait.
  if (auto pending = state->cooldowns.cooldown_remaining(endpoints::kTokenRefresh)) {
    if (!seen) co_return Status<>{};
    co_return err(renewal_failure(
        "Velmor asked this client to slow down session renewal; retrying automatically " +
        retry_after_suffix(*pending)));
  }

  // Another process may have renewed already. Adopting its pair saves a request and avoids sending
  // a refresh token that is already spent.
  if (state->store_backed) {
    auto adopted = co_await apply_renewed_session(state, snapshot);
    if (adopted) co_return Status<>{};
  }

  bool adoption_tried_after_conflict = false;
  for (;;) {
    // Copied anew on each pass, because apply_renewed_session may have put in a newer pair that is
    // itself due.
    SessionSecrets sent = co_await snapshot_of(*state);
    SnapshotWiper wipe_sent{sent};
    if (sent.refresh_token.empty()) {
      co_return err(renewal_failure(
          "session expired and no refresh token is stored — run `velmor-client login`"));
    }
    auto request = refresh_request(*state, sent);
    if (!request) co_return err(std::move(request).error());
    auto reply = co_await client.send_async(std::move(*request));
    // Only one conflict can lead to another pass: a second 409 is classified as a failure, so the
    // loop sends at most two requests.
    const bool conflict_adoptable = state->store_backed && !adoption_tried_after_conflict;
    RefreshReply classified =
        classify_refresh_reply(*state, std::move(reply), sent, conflict_adoptable);
    if (auto* failure = std::get_if<ClientError>(&classified)) {
      co_return err(std::move(*failure));
    }
    if (std::holds_alternative<RefreshConflict>(classified)) {
      adoption_tried_after_conflict = true;
      auto adopted = co_await apply_renewed_session(state, sent);
      if (adopted) co_return Status<>{};
      bool unchanged;
      {
        auto read = co_await state->secrets_lock.lock_shared();
        // An unchanged token would only meet the same conflict again. A clear also changes it, and
        // the next pass then ends at the empty refresh token test.
        unchanged = state->secrets.refresh_token == sent.refresh_token;
      }
      if (unchanged) {
        co_return err(renewal_failure(
            "session was renewed by another Velmor process and the newer pair is not readable "
            "yet; retry shortly"));
      }
      continue;  // the pair changed meanwhile: send again with the newer refresh token
    }
    // The result stays a success even if the save fails, since the new pair is already usable in
    // memory.
    co_await adopt_renewed_pair(state, sent, std::move(std::get<RenewedPair>(classified)),
                                file_lock);
    co_return Status<>{};
  }
}

// The generation is returned with the token, read under the same lock, because renew_session
// compares these two values to tell whether the pair has been replaced since.
asio::awaitable<Result<SignedSessionRequest>> sign_with_current_session(
    std::shared_ptr<SessionState> state, std::string method, std::string path, SecretString body) {
  SignedSessionRequest signed_request;
  {
    auto read = co_await state->secrets_lock.lock_shared();
    signed_request.access_token = state->secrets.access_token.clone();
    signed_request.generation = state->secrets.generation;
  }
  if (signed_request.access_token.empty()) {
    co_return err(ClientError("local session has been cleared"));
  }
  auto family = token_session_family(signed_request.access_token.view());
  if (!family) co_return err(std::move(family).error());
  // Signed outside the lock: the body's hash is the slow part.
  auto proof =
      sign_installation_proof(*state->installation_key, method, path, body.view(), *family);
  if (!proof) co_return err(std::move(proof).error());
  signed_request.proof = std::move(proof).value();
  co_return signed_request;
}

// Compares the token subjects and not the tokens, which differ after each renewal. If either
// subject cannot be read, the sessions count as different.
asio::awaitable<bool> session_matches_stored(std::shared_ptr<BridgeSession> session,
                                             const StoredCredentials& stored) {
  if (without_trailing_slashes(stored.gateway_url.view()) !=
      without_trailing_slashes(session->gateway_url)) {
    co_return false;
  }
  SecretString access;
  {
    auto read = co_await session->state->secrets_lock.lock_shared();
    access = session->state->secrets.access_token.clone();
  }
  auto mine = token_subject(access.view());
  auto theirs = token_subject(stored.access_token.view());
  co_return mine&& theirs&&* mine == *theirs;
}

// Clears the tokens and sets the state's flag under one lock, so a renewal finishing later sees
// `cleared` and keeps its pair out of memory.
asio::awaitable<void> clear_cached_session(std::shared_ptr<BridgeSession> session) {
  {
    auto write = co_await session->state->secrets_lock.lock();
    SessionSecrets& s = session->state->secrets;
    drop_session_secrets(s);
    s.renewal_time = 0;
    session->state->cleared = true;
    if (session->state->installation_key) session->state->installation_key->clear();
  }
  // Must be set before the cache is wiped. cached_vault_passphrase tests the flag under the cache
  // lock, so it either fills the cache before this wipe or sees the flag and stops.
  session->cleared.store(true);
  std::unique_lock cache(session->passphrase_lock);
  wipe_passphrase_map(session->passphrase_cache);
}

namespace {

// An empty entry counts as missing, so it leads to a reload from the store instead of being
// returned as a passphrase.
std::optional<SecretString> lookup_cached(const BridgeSession& session, std::string_view vault_id) {
  std::shared_lock cache(session.passphrase_lock);
  auto it = session.passphrase_cache.find(vault_id);
  if (it == session.passphrase_cache.end() || it->second.empty()) return std::nullopt;
  return it->second.clone();
}

}  // namespace

// Answers from the cache if it can; otherwise it takes in the passphrases of the stored session
// once and looks again. No cache lock is held while the store is read.
asio::awaitable<std::optional<SecretString>> cached_vault_passphrase(
    std::shared_ptr<BridgeSession> session, std::string vault_id) {
  if (session->cleared.load()) co_return std::nullopt;
  if (auto found = lookup_cached(*session, vault_id)) co_return found;
  if (!session->reload_from_stored_session) co_return std::nullopt;

  auto reloaded = co_await reload_stored_session();
  if (!reloaded) co_return std::nullopt;
  StoredCredentials& stored = *reloaded;
  // Another sign-in's passphrases never enter this session's cache.
  if (!co_await session_matches_stored(session, stored)) co_return std::nullopt;
  {
    std::unique_lock cache(session->passphrase_lock);
    // Checked under the cache lock: a clear that ran since the check above has emptied the
    // cache already and must not see it filled again.
    if (session->cleared.load()) co_return std::nullopt;
    // Entries already cached are overwritten, so a passphrase changed in the store takes effect
    // here. Empty stored ones are skipped and cannot displace a usable value.
    for (auto& [id, passphrase] : stored.vault_passphrases) {
      if (passphrase.empty()) continue;
      auto it = session->passphrase_cache.find(id.view());
      if (it != session->passphrase_cache.end()) {
        it->second = passphrase.clone();
      } else {
        session->passphrase_cache.emplace(id.clone(), passphrase.clone());
      }
    }
    if (!stored.vault_passphrase.empty()) {
      passphrase_map_insert(session->passphrase_cache, stored.vault_id.view(),
                            stored.vault_passphrase.view());
    }
  }
  co_return lookup_cached(*session, vault_id);
}

void merge_vault_passphrases(const BridgeSession& session, VaultPassphraseMap& target) {
  if (session.cleared.load()) return;
  std::shared_lock cache(session.passphrase_lock);
  for (const auto& [id, passphrase] : session.passphrase_cache) {
    if (passphrase.empty()) continue;
    passphrase_map_insert(target, id.view(), passphrase.view());
  }
}

asio::awaitable<void> persist_unsaved_pair(std::shared_ptr<SessionState> state) {
  // Every forwarded request passes here: look before taking the renewal lock.
  {
    auto read = co_await state->secrets_lock.lock_shared();
    if (!state->secrets.unsaved_previous_access_token) co_return;
  }
  // A renewal may have saved the pair while this call waited for the lock, which is why the marker
  // is tested a second time below.
  auto renewal = co_await state->renewal_lock.lock();
  SessionSecrets copy;
  {
    auto read = co_await state->secrets_lock.lock_shared();
    if (!state->secrets.unsaved_previous_access_token) co_return;
    copy = state->secrets.clone();
  }
  SnapshotWiper wipe_copy{copy};
  const auto wait = state->refresh_lock_wait;
  // The refresh lock is taken inside the job and held until the job returns, so it covers both the
  // load and the save in store_renewed_pair.
  auto write_back =
      [wait, gateway = state->gateway_url, install_id = state->installation_key->install_id(),
       previous = copy.unsaved_previous_access_token->clone(), access = copy.access_token.clone(),
       refresh = copy.refresh_token.clone()](std::stop_token stop) -> Status<> {
    auto lock = acquire_session_refresh_lock(stop, wait);
    if (!lock) return err(std::move(lock).error());
    return store_renewed_pair(gateway, install_id, previous.view(), access.view(), refresh.view());
  };
  auto stored = co_await run_blocking(std::move(write_back));
  // After a failure the marker stays, and the next call tries the write again.
  if (stored) {
    auto write = co_await state->secrets_lock.lock();
    // Only the pair that was written counts as saved.
    if (state->secrets.access_token == copy.access_token) {
      drop_optional(state->secrets.unsaved_previous_access_token);
    }
  }
}

}  // namespace velmor

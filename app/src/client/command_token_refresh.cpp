/*
 * Renews the session's token pair and keeps the renewed pair reachable when the store cannot take
 * it. refresh_access_token holds the session refresh lock, looks for a pair renewed elsewhere, and
 * otherwise signs and posts a renewal whose tokens are merged into the stored session. A pair that
 * could not be saved waits in one process-wide slot, and the next matching lookup tries to save it
 * again. Failed renewals feed a failure count and a cooldown that hold back later ones.
 */
#include "velmor/app/client/command_token_refresh.hpp"

#include <sodium.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "velmor/app/client/service_call.hpp"
#include "velmor/app/client/service_error.hpp"
#include "velmor/app/client/service_http_client.hpp"
#include "velmor/base/json_string.hpp"
#include "velmor/base/strict_json.hpp"
#include "velmor/base/unix_time.hpp"
#include "velmor/core/crypto/installation_identity.hpp"
#include "velmor/core/crypto/installation_proof.hpp"
#include "velmor/core/records/same_sign_in.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/core/routing/vault_id.hpp"
#include "velmor/core/service/service_endpoints.hpp"
#include "velmor/core/service/service_url.hpp"
#include "velmor/core/session/cooldown_registry.hpp"
#include "velmor/core/session/retry_backoff.hpp"
#include "velmor/core/session/session_refresh_lock.hpp"
#include "velmor/core/session/session_token_claims.hpp"

namespace velmor::app {
namespace {

constexpr std::string_view kJustRenewedText =
    "This session was just renewed by another part of Velmor. Retry in a moment.";
constexpr std::string_view kSignedOutDuringRenewalText =
    "You were signed out while the session was renewing. Sign in again to continue.";

// save_refreshed_pair fills this when the store cannot be read or written and empties it after a
// good save. The mutex guards only the pair, not the store.
struct RefreshedPairSlot {
  std::mutex mutex;
  std::optional<StoredCredentials> pair;  // StoredCredentials wipes itself when dropped
};

RefreshedPairSlot& refreshed_pair_slot() {
  static RefreshedPairSlot* slot = new RefreshedPairSlot();  // never destroyed
  return *slot;
}

// Counts renewals in a row that got no reply or a 5xx status; an accepted one resets it. It is
// atomic because command_refresh_failure_count reads it without the refresh lock.
std::atomic<std::uint32_t> g_consecutive_failures{0};

// Due once the renewal time has come; a token without one, or any token while the clock reads a
// time before 1970, is not due.
bool is_due(const SecretString& access_token) {
  auto renewal = token_times(access_token.view());
  if (!renewal) return false;
  auto now = unix_time_now();
  return now && *now >= *renewal;
}

StoredCredentials with_pair(const StoredCredentials& base, std::string_view access_token,
                            std::string_view refresh_token) {
  StoredCredentials out = base.clone();
  out.access_token = SecretString(access_token);
  out.refresh_token = SecretString(refresh_token);
  return out;
}

// Position of the end of `text` as the JSON reader counts it (1-based line and column).
std::string end_position(std::string_view text) {
  std::size_t line = 1, column = 0;
  for (char c : text) {
    if (c == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

RefreshOutcome refresh_failure(ClientError error) {
  return RefreshOutcome(std::move(error));
}

}  // namespace

Result<AuthTokens> read_auth_tokens(std::string_view body) {
  auto parsed = parse_strict_secret_json(body, "read token reply");
  if (!parsed) {
    // A syntax error reads best with its line and column; a duplicate member (which the
    // permissive reader would accept) keeps the strict reader's text.
    if (auto syntax = json_syntax_error_text(body)) return err(std::move(*syntax));
    return err(std::move(parsed).error());
  }
  const SecretJson& reply = *parsed;
  if (!reply.is_object()) {
    return err("invalid type: expected a token object" + end_position(body));
  }
  AuthTokens tokens;
  for (auto [name, field] : {std::pair{"access_token", &tokens.access_token},
                             std::pair{"refresh_token", &tokens.refresh_token},
                             std::pair{"vault_id", &tokens.vault_id}}) {
    auto it = reply.find(name);
    if (it == reply.end()) {
      return err("missing field `" + std::string(name) + "`" + end_position(body));
    }
    if (!it->is_string()) {
      return err("invalid type for `" + std::string(name) + "`: expected a string" +
                 end_position(body));
    }
    const auto& text = it->get_ref<const SecretStdString&>();
    *field = SecretString(text.data(), text.size());
  }
  // The vault id goes into request paths: it must be a vault id, like every other.
  if (auto vault = parse_vault_id(tokens.vault_id.view()); !vault) {
    return err("invalid `vault_id` in the token reply: " + vault.error().message());
  }
  return tokens;
}

void cache_refreshed_pair(const StoredCredentials& credentials) {
  auto copy = credentials.clone();
  auto& slot = refreshed_pair_slot();
  std::lock_guard lock(slot.mutex);
  slot.pair = std::move(copy);
}

void clear_refreshed_token_cache() {
  // Declared before the lock, so it is destroyed after the mutex is released and the old tokens
  // are wiped outside it.
  std::optional<StoredCredentials> dropped;
  auto& slot = refreshed_pair_slot();
  std::lock_guard lock(slot.mutex);
  dropped.swap(slot.pair);
}

std::uint32_t command_refresh_failure_count() {
  return g_consecutive_failures.load();
}

// Puts the renewed tokens into whatever session is stored now and returns the credentials to go on
// with. Only a sign-out in the meantime is an error; if loading or saving fails, the pair stays in
// the slot and is still returned.
Result<StoredCredentials> save_refreshed_pair(const StoredCredentials& renewed,
                                              const StoredCredentials& from) {
  auto stored = load_stored_credentials();
  if (!stored) {
    cache_refreshed_pair(renewed);
    return renewed.clone();
  }
  if (!stored->has_value()) return err(std::string(kSignedOutDuringRenewalText));
  StoredCredentials session = std::move(**stored);
  // The store may hold either token: the old one if nobody has written since, or the renewed one
  // if this pair was already saved.
  std::string_view tokens[] = {from.access_token.view(), renewed.access_token.view()};
  if (!same_sign_in_any(session, from.gateway_url.view(), from.install_id.view(), tokens)) {
    // The stored session now belongs to another sign-in; the renewed pair serves only the one
    // repeated request.
    return renewed.clone();
  }
  // Only the tokens are replaced, so other fields changed in the store during the renewal survive.
  session.access_token = renewed.access_token.clone();
  session.refresh_token = renewed.refresh_token.clone();
  if (save_stored_credentials(session)) {
    clear_refreshed_token_cache();
  } else {
    cache_refreshed_pair(session);
  }
  return session;
}

// Looks for a newer pair of the same sign-in, first in the slot and then in the store. The pair
// found may itself be due, which the caller has to check.
std::optional<StoredCredentials> find_renewed_pair(const StoredCredentials& credentials) {
  std::optional<StoredCredentials> cached;
  {
    auto& slot = refreshed_pair_slot();
    std::lock_guard lock(slot.mutex);
    // A hit needs the same gateway, the same non-empty installation id and a different refresh
    // token. If the caller holds R1 and the slot R2, the slot is used; if both hold R2, the store
    // is asked.
    if (slot.pair &&
        without_trailing_slashes(slot.pair->gateway_url.view()) ==
            without_trailing_slashes(credentials.gateway_url.view()) &&
        !slot.pair->install_id.empty() && slot.pair->install_id == credentials.install_id &&
        !slot.pair->refresh_token.empty() &&
        slot.pair->refresh_token != credentials.refresh_token) {
      cached = slot.pair->clone();
    }
  }
  // This runs after the slot mutex is released, because save_refreshed_pair locks it again and
  // std::mutex is not recursive.
  if (cached) {
    auto saved = save_refreshed_pair(*cached, *cached);
    if (!saved) return std::nullopt;
    return std::move(saved).value();
  }

  auto stored = load_stored_credentials();
  if (!stored || !stored->has_value()) return std::nullopt;
  StoredCredentials session = std::move(**stored);
  if (!same_sign_in(session, credentials.gateway_url.view(), credentials.install_id.view(),
                    credentials.access_token.view()) ||
      session.email != credentials.email || session.access_token.empty() ||
      (session.access_token == credentials.access_token &&
       session.refresh_token == credentials.refresh_token)) {
    return std::nullopt;
  }
  return session;
}

RefreshOutcome post_token_refresh(const StoredCredentials& from) {
  if (from.refresh_token.empty())
    return refresh_failure(ClientError(std::string(kSignInAgainText)));
  if (from.install_id.empty() || from.install_private_key.empty()) {
    return refresh_failure(ClientError(std::string(kPredatesProofText)));
  }
  std::optional<ServiceCall> call;
  {
    // The key (and its seed) is dropped as soon as the request is signed.
    auto key = load_installation_key(from.install_id.view(), from.install_private_key.view());
    if (!key) return refresh_failure(std::move(key).error());
    // The access token may already be unusable; the refresh token names the same family.
    auto family = token_session_family(from.refresh_token.view());
    if (!family) return refresh_failure(std::move(family).error());
    auto signed_call = ServiceCall::installation_proved(
        "POST", endpoints::kTokenRefresh, from.gateway_url.view(), **key, *family,
        token_refresh_body(from.refresh_token.view(), from.install_id.view(),
                           RefreshBodyOrder::token_first));
    if (!signed_call) return refresh_failure(std::move(signed_call).error());
    call.emplace(std::move(signed_call).value());
  }
  auto sent = send_service_call(*call);
  if (!sent) return refresh_failure(std::move(sent).error());

  auto& registry = process_cooldown_registry();
  ServiceReply reply = std::move(sent).value();
  if (reply) {
    // The count and cooldown follow whether the service accepts renewals, so they are cleared
    // before the body is read.
    g_consecutive_failures.store(0);
    registry.clear_refresh_cooldown();
    auto text = read_reply_text(*reply);
    if (!text) return refresh_failure(std::move(text).error());
    auto tokens = read_auth_tokens(*text);
    if (!tokens) return refresh_failure(std::move(tokens).error());
    return with_pair(from, tokens->access_token.view(), tokens->refresh_token.view());
  }

  RequestFailure failure = std::move(reply).error();
  const long status = failure.status();
  // A 409 touches neither count nor cooldown and is not yet an error: refresh_access_token first
  // looks for the pair the other renewal left.
  if (status == 409) return RefreshConflict{};
  if (status == 429) {
    auto wait = retry_after_wait(retry_after_seconds(failure.reply().header("Retry-After")));
    registry.set_cooldown(endpoints::kTokenRefresh, wait, CooldownRegistry::Clock::now());
  } else if (!failure.has_reply() || status >= 500) {
    // fetch_add returns the count before this failure, so the first failure in a row passes 0 to
    // the backoff and the third passes 2. Other 4xx replies change neither count nor cooldown.
    std::uint32_t before = g_consecutive_failures.fetch_add(1);
    registry.set_cooldown(endpoints::kTokenRefresh, failure_backoff_wait(before),
                          CooldownRegistry::Clock::now());
  }
  return refresh_failure(service_request_error(std::move(failure)));
}

Result<StoredCredentials> refresh_access_token(const StoredCredentials& credentials) {
  // Held until return, so a caller that had to wait here can pick up the previous holder's pair
  // below instead of renewing again.
  VELMOR_ASSIGN_OR_RETURN(auto lock, acquire_session_refresh_lock());

  StoredCredentials from;
  if (auto found = find_renewed_pair(credentials)) {
    if (!is_due(found->access_token)) return std::move(*found);
    from = std::move(*found);
  } else {
    from = credentials.clone();
  }

  // Asked only after the lookup, so a pair that is not due is returned even during a cooldown.
  if (auto busy = check_busy_gate(endpoints::kTokenRefresh)) return err(std::move(*busy));

  // At most two renewal requests: the second only from a newer pair that is already due.
  for (int round = 0; round < 2; ++round) {
    RefreshOutcome outcome = post_token_refresh(from);
    if (auto* renewed = std::get_if<StoredCredentials>(&outcome)) {
      return save_refreshed_pair(*renewed, from);
    }
    if (auto* failed = std::get_if<ClientError>(&outcome)) return err(std::move(*failed));
    // Suppose posting pair A conflicts and the lookup finds pair B. If B is not due it is returned
    // at once; if it is due, round 1 posts B, and a second conflict returns a fresh pair or the
    // retry text.
    auto found = find_renewed_pair(from);
    if (!found) return err(std::string(kJustRenewedText));
    if (!is_due(found->access_token)) return std::move(*found);
    if (round == 1) break;
    from = std::move(*found);
  }
  return err(std::string(kJustRenewedText));
}

}  // namespace velmor::app

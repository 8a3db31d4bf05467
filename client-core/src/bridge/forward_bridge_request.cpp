#include "velmor/core/bridge/forward_bridge_request.hpp"

#include <sodium.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <system_error>

#include "velmor/base/hex.hpp"
#include "velmor/base/unix_time.hpp"
#include "velmor/core/async/runtime.hpp"
#include "velmor/core/bridge/classify_service_error.hpp"
#include "velmor/core/crypto/passphrase_envelope.hpp"
#include "velmor/core/net/reply_text.hpp"
#include "velmor/core/records/same_sign_in.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/core/service/service_endpoints.hpp"
#include "velmor/core/service/service_request.hpp"
#include "velmor/core/session/session_token_claims.hpp"

namespace velmor {
namespace {

using namespace std::chrono_literals;

// The context label of both envelopes on the account unlock.
constexpr std::string_view kAccountUnlockLabel = "POST /api/v1/vault/account-unlock";

// The service's markers are matched as plain text, exactly as written here.
constexpr std::string_view kPassphraseRequiredMarker = "\"code\":\"PASSPHRASE_REQUIRED\"";
constexpr std::string_view kQueuedMarker = "\"queued\":true";

// How the HTTP client names a reply it stopped reading at its body limit.
constexpr std::string_view kBodyTooLargeText = "reply body too large";

constexpr int kMaxQueueWaits = 30;
constexpr std::array<std::chrono::milliseconds, 3> kRetryDelays = {250ms, 500ms, 1000ms};

using ForwardResult = Result<ForwardedReply, ForwardError>;

ForwardError failed(ForwardErrorKind kind) {
  return ForwardError(kind);
}

bool contains(const SecretString& text, std::string_view marker) {
  return text.view().find(marker) != std::string_view::npos;
}

// Ends at once, with asio::error::operation_aborted, when the caller is cancelled.
asio::awaitable<void> pause(std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::use_awaitable);
}

// A reply whose body is longer than `limit`, or than the HTTP client takes: announced so by its
// length, or cut off by the client's own limit.
bool reply_over_limit(const HttpResponse& reply, std::size_t limit) {
  if (auto length = reply.header("content-length")) {
    std::uint64_t announced = 0;
    const auto* end = length->data() + length->size();
    auto [stop, ec] = std::from_chars(length->data(), end, announced);
    if (ec == std::errc() && stop == end && announced > limit) return true;
  }
  return reply.body_failure &&
         reply.body_failure->message().find(kBodyTooLargeText) != std::string::npos;
}

std::uint16_t status_code(long status) {
  return status < 0 || status > 0xFFFF ? 0 : static_cast<std::uint16_t>(status);
}

// A POST to the service on behalf of the session: bearer token, target vault, the proof.
HttpRequest signed_post(std::string url, const SignedSessionRequest& signed_request,
                        std::string_view vault_id, const ForwardLimits& limits) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  add_bearer_header(request, signed_request.access_token.view());
  request.add_header(std::string(endpoints::kTargetVaultHeader), vault_id);
  add_install_proof_headers(request, signed_request.proof);
  request.connect_timeout = limits.connect;
  request.total_timeout = limits.request;
  request.keep_status_of_broken_body = true;
  return request;
}

// What one request's envelopes are bound to, besides their label.
struct SealingContext {
  std::string account;
  std::string_view vault;
  std::string_view installation;
  std::uint64_t created = 0;
};

Result<SealingContext, ForwardError> sealing_context(const SignedSessionRequest& signed_request,
                                                     std::string_view vault_id) {
  auto account = token_subject(signed_request.access_token.view());
  if (!account) return err(failed(ForwardErrorKind::Internal));
  auto now = unix_time_now();
  if (!now) return err(failed(ForwardErrorKind::Internal));
  return SealingContext{std::move(account).value(), vault_id, signed_request.proof.install_id,
                        *now};
}

// Seals `secret` and adds it as header `name`; the envelope text is wiped once copied.
Status<ForwardError> add_sealed_header(HttpRequest& request, std::string_view name,
                                       const BridgeSession& session, std::string_view secret,
                                       const SealingContext& context, std::string_view label) {
  const PassphraseEnvelopeContext bound{context.account, context.vault, context.installation, label,
                                        context.created};
  auto sealed = seal_passphrase_envelope(secret, session.server_passphrase_key, bound);
  if (!sealed) return err(failed(ForwardErrorKind::Internal));
  request.add_header(std::string(name), *sealed);
  sodium_memzero(sealed->data(), sealed->size());
  return {};
}

enum class AccountUnlock { unlocked, not_unlocked };

// Asks the service to open the vault with the account's own key (and the cached passphrase
// when there is one). Sent once; the stored sign-in read for it is wiped on every path.
asio::awaitable<Result<AccountUnlock, ForwardError>> unlock_through_account(
    const HttpClient& client, const std::shared_ptr<BridgeSession>& session,
    const std::string& vault_id, const ForwardLimits& limits) {
  if (!session->reload_from_stored_session) co_return AccountUnlock::not_unlocked;

  auto load = [] { return load_stored_credentials(); };
  auto loaded = co_await run_blocking(std::move(load));
  if (!loaded || !*loaded) co_return err(failed(ForwardErrorKind::Internal));
  const StoredCredentials stored = std::move(**loaded);
  if (stored.account_auth_secret.empty()) co_return AccountUnlock::not_unlocked;

  auto signed_request = co_await sign_with_current_session(
      session->state, "POST", std::string(endpoints::kVaultAccountUnlock), SecretString());
  if (!signed_request) {
    co_return err(failed(is_recoverable_without_sign_in(std::move(signed_request).error())));
  }
  if (!same_sign_in(stored, session->gateway_url, signed_request->proof.install_id,
                    signed_request->access_token.view())) {
    co_return err(failed(ForwardErrorKind::AuthenticationRequired));
  }
  auto context = sealing_context(*signed_request, vault_id);
  if (!context) co_return err(std::move(context).error());

  HttpRequest request =
      signed_post(service_request_url(session->gateway_url, endpoints::kVaultAccountUnlock),
                  *signed_request, vault_id, limits);
  auto added = add_sealed_header(request, endpoints::kAccountKeyEnvelopeHeader, *session,
                                 stored.account_auth_secret.view(), *context, kAccountUnlockLabel);
  if (!added) co_return err(std::move(added).error());
  if (auto passphrase = co_await cached_vault_passphrase(session, vault_id)) {
    added = add_sealed_header(request, endpoints::kVaultPassphraseHeader, *session,
                              passphrase->view(), *context, kAccountUnlockLabel);
    if (!added) co_return err(std::move(added).error());
  }

  auto reply = co_await client.send_async(std::move(request));
  if (!reply) co_return err(failed(classify_forward_failure(std::move(reply).error())));
  const long status = reply->status;
  if (status >= 200 && status <= 299) co_return AccountUnlock::unlocked;
  if (status == 404) co_return AccountUnlock::not_unlocked;
  SecretString text;  // an unreadable body counts as empty
  if (!reply->body_failure)
    text = decode_reply_text(reply->header("content-type"), reply->body.view());
  co_return err(classify_service_error(status_code(status), text.view()));
}

}  // namespace

std::string operation_id_text(const OperationId& id) {
  const std::string hex = hex_lower(id);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20);
}

asio::awaitable<ForwardResult> forward_bridge_request(
    HttpClient client, std::shared_ptr<BridgeSession> session,
    std::span<const std::uint8_t> payload, std::string vault_id, std::optional<std::string> app_id,
    OperationId operation_id, ForwardLimits limits) {
  const std::shared_ptr<SessionState> state = session->state;
  const std::string_view payload_text(reinterpret_cast<const char*>(payload.data()),
                                      payload.size());

  // Session upkeep; neither step can fail the call (a refused token is renewed after its 401).
  if (state->store_backed) co_await persist_unsaved_pair(state);
  std::uint64_t renewal_time = 0;
  {
    auto read = co_await state->secrets_lock.lock_shared();
    renewal_time = state->secrets.renewal_time;
  }
  if (renewal_time != 0) {
    const auto now = unix_time_now();
    if (now && *now >= renewal_time) {
      auto renewed = co_await renew_session(state, client, std::nullopt);
      (void)renewed;
    }
  }

  const std::string correlation_id = operation_id_text(operation_id);
  const std::string path_and_query =
      std::string(endpoints::kMcp) + "?operation_id=" + correlation_id + "&vault_id=" + vault_id;
  const std::string url = service_request_url(session->gateway_url, path_and_query);
  // A queued request waits 1000 to 2020 ms, by the last byte of its operation id: the requests
  // the service queued together come back spread over a second rather than all at once, and
  // every wait of one request is the same.
  const auto queue_wait = std::chrono::milliseconds(1000 + 4 * operation_id.back());
  int queue_waits = 0;
  std::size_t retries = 0;
  bool renewed_after_401 = false;
  bool unlock_requested = false;
  // Set once a post of this call got no answer, an unreadable one, a 408 or a 5xx: the service
  // may have carried the request out, and every failure that ends the call says so, whatever the
  // later attempts met.
  bool maybe_carried_out = false;
  auto ending = [&maybe_carried_out](ForwardError failure) {
    failure.may_have_run = failure.may_have_run || maybe_carried_out;
    return err(std::move(failure));
  };

  for (;;) {
    auto signed_request = co_await sign_with_current_session(state, "POST", path_and_query,
                                                             SecretString(payload_text));
    if (!signed_request) {
      co_return ending(failed(is_recoverable_without_sign_in(std::move(signed_request).error())));
    }
    HttpRequest request = signed_post(url, *signed_request, vault_id, limits);
    request.add_header(std::string(endpoints::kCorrelationIdHeader), correlation_id);
    request.headers.push_back(json_content_type_header());
    request.body = SecretString(payload_text);

    if (unlock_requested) {
      auto unlock = co_await unlock_through_account(client, session, vault_id, limits);
      if (!unlock) {
        ForwardError failure = std::move(unlock).error();
        // The kinds after which a request may have run describe the unlock post here; the MCP
        // post after the 428 was refused, so only an earlier post can have been carried out.
        if (failure.kind == ForwardErrorKind::TimedOut ||
            failure.kind == ForwardErrorKind::Interrupted) {
          failure.kind = ForwardErrorKind::ServiceUnavailable;
        }
        co_return ending(std::move(failure));
      }
      if (*unlock == AccountUnlock::not_unlocked) {
        auto passphrase = co_await cached_vault_passphrase(session, vault_id);
        if (!passphrase) co_return ending(failed(ForwardErrorKind::PassphraseRequired));
        auto context = sealing_context(*signed_request, vault_id);
        if (!context) co_return ending(std::move(context).error());
        auto added = add_sealed_header(request, endpoints::kVaultPassphraseHeader, *session,
                                       passphrase->view(), *context, path_and_query);
        if (!added) co_return ending(std::move(added).error());
      }
    }
    if (app_id) request.add_header(std::string(endpoints::kMcpAppIdHeader), *app_id);

    auto reply = co_await client.send_async(std::move(request));
    std::optional<ClientError> transport_failure;
    if (!reply) {
      transport_failure = std::move(reply).error();
    } else if (reply->status == 202) {
      co_return ForwardedReply{};
    } else if (reply_over_limit(*reply, limits.max_reply_bytes)) {
      co_return ending(failed(ForwardErrorKind::Internal));
    } else if (reply->body_failure) {
      transport_failure = std::move(reply->body_failure);
    }
    if (transport_failure) {
      maybe_carried_out = true;
      if (retries < kRetryDelays.size()) {
        co_await pause(kRetryDelays[retries++]);
        continue;
      }
      co_return ending(failed(classify_forward_failure(std::move(*transport_failure))));
    }

    const long status = reply->status;
    SecretString text = decode_reply_text(reply->header("content-type"), reply->body.view());
    reply->body.clear();
    // Decoding from another charset can make the text longer than the bytes were.
    if (text.size() > limits.max_reply_bytes) co_return ending(failed(ForwardErrorKind::Internal));
    if (status == 428 && !unlock_requested && contains(text, kPassphraseRequiredMarker)) {
      unlock_requested = true;
      continue;
    }
    if (status == 401 && !renewed_after_401) {
      renewed_after_401 = true;
      SeenPair seen(std::move(signed_request->access_token), signed_request->generation);
      auto renewal = co_await renew_session(state, client, std::move(seen));
      if (!renewal) {
        co_return ending(failed(is_recoverable_without_sign_in(std::move(renewal).error())));
      }
      continue;
    }
    if (status == 503 && queue_waits < kMaxQueueWaits && contains(text, kQueuedMarker)) {
      ++queue_waits;
      co_await pause(queue_wait);
      continue;
    }
    if (status == 408 || (status >= 500 && status <= 599)) {
      maybe_carried_out = true;
      if (retries < kRetryDelays.size()) {
        co_await pause(kRetryDelays[retries++]);
        continue;
      }
      co_return ending(classify_service_error(status_code(status), text.view()));
    }
    if (status >= 200 && status <= 299) co_return ForwardedReply(std::move(text));
    co_return ending(classify_service_error(status_code(status), text.view()));
  }
}

}  // namespace velmor

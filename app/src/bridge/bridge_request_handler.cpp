#include "velmor/app/bridge/bridge_request_handler.hpp"

#include <array>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "velmor/app/bridge/bridge_activation.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/core/async/runtime.hpp"
#include "velmor/core/bridge/forward_bridge_request.hpp"
#include "velmor/core/routing/request_routing.hpp"
#include "velmor/core/routing/routing_state.hpp"
#include "velmor/core/routing/vault_id.hpp"

namespace velmor::app {

using ipc::PublicIpcErrorCode;

namespace {

std::string_view payload_text(std::span<const std::uint8_t> payload) {
  return {reinterpret_cast<const char*>(payload.data()), payload.size()};
}

// One JSON value, white space around it allowed; a discarded value when it is not.
nlohmann::json parse_payload(std::string_view text) {
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

ipc::IpcReply refuse(PublicIpcErrorCode code) {
  return ipc::new_public_ipc_error(code);
}

// The requests of one vault wait for each other, whichever way its id is spelled; an entry lives
// while some request holds or waits for its mutex.
class VaultForwardLocks {
 public:
  std::shared_ptr<AsyncMutex> mutex_for(const std::string& spelled_vault_id) {
    auto canonical = canonical_vault_id(spelled_vault_id);
    const std::string vault_id = canonical ? std::move(*canonical) : spelled_vault_id;
    std::lock_guard<std::mutex> held(guard_);
    std::erase_if(entries_, [](const auto& entry) { return entry.second.expired(); });
    auto found = entries_.find(vault_id);
    if (found != entries_.end()) {
      if (auto live = found->second.lock()) return live;
    }
    auto fresh = std::make_shared<AsyncMutex>();
    entries_[vault_id] = fresh;
    return fresh;
  }

 private:
  std::mutex guard_;
  std::map<std::string, std::weak_ptr<AsyncMutex>> entries_;
};

VaultForwardLocks& vault_forward_locks() {
  static VaultForwardLocks locks;
  return locks;
}

// The route checks and the resolution to one vault (steps that read and write the routing
// file under the routing lock): the target vault id, or the public code of the refusal.
using RouteOutcome = std::variant<std::string, PublicIpcErrorCode>;

RouteOutcome resolve_route(const std::string& account_vault_id, const std::string& route_id,
                           const nlohmann::json& payload, const SwitchboardSecretSource& secret) {
  if (route_id == kLegacyRouteId) return PublicIpcErrorCode::CONFIG_REQUIRED;
  const bool initialize = mcp_initialize_request(payload) != nullptr;
  auto registered = is_route_registered(account_vault_id, route_id, secret);
  if (!registered) return PublicIpcErrorCode::INTERNAL;
  if (!*registered && !initialize) return PublicIpcErrorCode::CONFIG_REQUIRED;
  if (initialize) {
    auto known = is_known_route(account_vault_id, route_id, secret);
    if (!known || !*known) return PublicIpcErrorCode::CONFIG_REQUIRED;
    auto recorded = record_mcp_initialize(account_vault_id, route_id, payload, secret);
    if (!recorded) return PublicIpcErrorCode::INVALID_REQUEST;
  }
  auto target = route_mcp_request(account_vault_id, route_id, payload, secret);
  if (!target) return PublicIpcErrorCode::INTERNAL;
  if (!parse_vault_id(*target)) return PublicIpcErrorCode::INVALID_REQUEST;
  return std::move(*target);
}

}  // namespace

PublicIpcErrorCode public_code_for_forward_failure(const ForwardError& failure,
                                                   const nlohmann::json& payload) {
  // The request may have been carried out: only a request that is safe to repeat may be
  // reported as anything a caller would repeat on its own.
  const bool retry_safe = is_retry_safe_mcp_payload(payload);
  if (may_have_been_carried_out(failure) && !retry_safe) {
    return PublicIpcErrorCode::OUTCOME_UNKNOWN;
  }
  switch (failure.kind) {
    case ForwardErrorKind::AuthenticationRequired:
      return PublicIpcErrorCode::SIGNED_OUT;
    case ForwardErrorKind::ServiceUnavailable:
      return PublicIpcErrorCode::SERVER_UNREACHABLE;
    case ForwardErrorKind::AccountSuspended:
      return PublicIpcErrorCode::ACCOUNT_SUSPENDED;
    case ForwardErrorKind::PassphraseRequired:
      return PublicIpcErrorCode::PASSPHRASE_REQUIRED;
    case ForwardErrorKind::Busy:
      return PublicIpcErrorCode::LOCAL_BUSY;
    case ForwardErrorKind::InvalidRequest:
      return PublicIpcErrorCode::INVALID_REQUEST;
    case ForwardErrorKind::TimedOut:
    case ForwardErrorKind::Interrupted:
      return PublicIpcErrorCode::SERVER_UNREACHABLE;
    case ForwardErrorKind::Internal:
      break;
  }
  return PublicIpcErrorCode::INTERNAL;
}

asio::awaitable<ipc::IpcReply> handle_bridge_request(std::shared_ptr<BridgeManager> manager,
                                                     ipc::IpcRequest request) {
  std::shared_ptr<BridgeSession> session;
  BridgePhaseKind phase = BridgePhaseKind::signed_out;
  {
    auto read = co_await manager->phase_lock.lock_shared();
    phase = manager->phase.kind;
    session = manager->phase.session;
  }
  if (phase == BridgePhaseKind::draining) co_return refuse(PublicIpcErrorCode::LOCAL_BUSY);
  if (phase == BridgePhaseKind::signed_out) {
    auto activated = co_await activate_bridge_session(manager, ActivationMode::if_signed_out);
    if (!activated) co_return refuse(PublicIpcErrorCode::SIGNED_OUT);
    auto read = co_await manager->phase_lock.lock_shared();
    if (manager->phase.kind != BridgePhaseKind::ready) {
      co_return refuse(PublicIpcErrorCode::SIGNED_OUT);
    }
    session = manager->phase.session;
  }

  auto payload = std::make_shared<const std::vector<std::uint8_t>>(std::move(request.payload));
  const std::string_view text = payload_text(*payload);
  if (!is_valid_utf8(text)) co_return refuse(PublicIpcErrorCode::INVALID_REQUEST);
  // Parsed once: the routing steps and the failure's classification read this value.
  auto parsed = std::make_shared<const nlohmann::json>(parse_payload(text));
  if (parsed->is_discarded()) co_return refuse(PublicIpcErrorCode::INVALID_REQUEST);

  {
    // Used only for this test; wiped when the block ends.
    auto stored = co_await load_stored_sign_in();
    if (!stored || !stored->has_value()) co_return refuse(PublicIpcErrorCode::SIGNED_OUT);
    const bool same_account = co_await session_matches_stored(session, **stored);
    if (!same_account) {
      co_return refuse(PublicIpcErrorCode::SIGNED_OUT);
    }
  }

  // The routing steps do file I/O and wait for the routing lock: one blocking step, so that
  // they never stall a worker of the run time.
  auto route = [account_vault_id = session->vault_id, route_id = request.route_id, parsed,
                secret = manager->routing_secret_source()] {
    return resolve_route(account_vault_id, route_id, *parsed, secret);
  };
  RouteOutcome routed;
  try {
    routed = co_await run_blocking(std::move(route));
  } catch (const std::exception&) {
    co_return refuse(PublicIpcErrorCode::INTERNAL);
  }
  if (auto* refused = std::get_if<PublicIpcErrorCode>(&routed)) co_return refuse(*refused);
  const std::string vault_id = std::get<std::string>(std::move(routed));
  // An initialize recorded the application's route (a new one, or a returning one seen again).
  if (mcp_initialize_request(*parsed) != nullptr) manager->route_changes.fetch_add(1);

  auto vault_mutex = vault_forward_locks().mutex_for(vault_id);
  auto vault_turn = co_await vault_mutex->lock();
  ForwardLimits limits;
  limits.connect = manager->options().http_connect_timeout;
  limits.request = manager->options().http_request_timeout;
  limits.max_reply_bytes = kForwardedReplyLimit;
  auto forwarded =
      co_await forward_bridge_request(manager->client, session, *payload, vault_id,
                                      request.route_id, request.request_id, std::move(limits));
  vault_turn.unlock();
  vault_mutex.reset();
  session.reset();

  if (forwarded) {
    std::vector<std::uint8_t> reply;
    if (forwarded->body) {
      const std::string_view body = forwarded->body->view();
      reply.assign(body.begin(), body.end());
    }
    co_return reply;
  }
  const ForwardError& failure = forwarded.error();
  auto error = ipc::new_public_ipc_error(public_code_for_forward_failure(failure, *parsed));
  if (failure.request_id) error.correlation_id = *failure.request_id;
  co_return error;
}

}  // namespace velmor::app

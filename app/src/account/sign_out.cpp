/*
 * Signs this device out first and asks the server to revoke the session afterwards, so a lost
 * connection cannot keep the user signed in locally. sign_out_blocking loads the session and marks
 * the device under the refresh lock, then lets revoke_server_session post the logout, with one
 * token renewal after a 401. Once the local part has succeeded, a failed revocation is not an
 * error but a result with server_revoked false and a warning.
 */
#include "velmor/app/account/sign_out.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <variant>

#include "velmor/app/client/authenticated_request.hpp"
#include "velmor/app/client/command_token_refresh.hpp"
#include "velmor/app/client/service_error.hpp"
#include "velmor/base/json_string.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/core/service/service_endpoints.hpp"
#include "velmor/core/session/session_refresh_lock.hpp"

namespace velmor::app {
namespace {

constexpr std::string_view kUnreadableSessionDetail =
    "could not read the local session for revocation: ";

std::string revocation_warning(std::string_view detail) {
  return "Signed out locally, but Velmor could not confirm server session revocation (" +
         std::string(detail) +
         "). That server session may still be active; when connectivity returns, sign in and use "
         "Sign out everywhere.";
}

LogoutResult not_revoked(std::string_view detail) {
  return LogoutResult{.server_revoked = false, .warning = revocation_warning(detail)};
}

}  // namespace

std::string serialize_logout_result(const LogoutResult& result) {
  nlohmann::ordered_json out;
  out["server_revoked"] = result.server_revoked;
  out["warning"] = result.warning;
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<ServiceReply> post_logout(const StoredCredentials& session, bool all_devices) {
  // The refresh token is appended straight into the SecretString, so no ordinary JSON value ever
  // holds a copy of it.
  SecretString body("{\"refresh_token\":");
  append_json_string(body, session.refresh_token.view());
  body.append(all_devices ? ",\"all_devices\":true}" : ",\"all_devices\":false}");
  return send_service_call(
      ServiceCall::session_proved("POST", endpoints::kLogout, session, Sending::once)
          .json_body(std::move(body)));
}

Result<void> revoke_server_session(const StoredCredentials& session, bool all_devices) {
  auto sent = post_logout(session, all_devices);
  // There are two layers of failure: the outer one is returned as it is, the inner one carries the
  // HTTP status that decides about a renewal.
  if (!sent) return err(std::move(sent).error());
  if (*sent) return {};
  RequestFailure failure = std::move(*sent).error();
  if (failure.status() != 401) return err(service_request_error(std::move(failure)));

  RefreshOutcome renewed = post_token_refresh(session);
  if (auto* failed = std::get_if<ClientError>(&renewed)) return err(std::move(*failed));
  if (std::holds_alternative<RefreshConflict>(renewed)) {
    return err(std::string(kRenewedMeanwhileText));
  }
  // The second answer is final: another 401 is returned as an error, which bounds the work to two
  // logout posts and one renewal.
  auto again = post_logout(std::get<StoredCredentials>(renewed), all_devices);
  if (!again) return err(std::move(again).error());
  if (!*again) return err(service_request_error(std::move(*again).error()));
  return {};
}

Result<LogoutResult> sign_out_blocking(bool all_devices) {
  // Declared outside the block because it is filled under the lock and read after the lock is
  // released.
  std::optional<Result<std::optional<StoredCredentials>>> loaded;
  {
    auto lock = acquire_session_refresh_lock();
    if (!lock) return err(std::move(lock).error());
    loaded.emplace(load_stored_credentials());
    // The session is loaded before this mark because its tokens are needed for the revocation. A
    // load that failed does not stop the mark; it only turns into a warning further down.
    if (auto marked = mark_signed_out(); !marked) return err(std::move(marked).error());
    clear_refreshed_token_cache();
  }
  // The revocation runs without the lock.
  if (!loaded->ok())
    return not_revoked(std::string(kUnreadableSessionDetail) + loaded->error().message());
  const std::optional<StoredCredentials>& session = loaded->value();
  // Without a session or with either token missing there is nothing to send, so this is reported
  // as revoked, with no warning.
  if (!session || session->access_token.empty() || session->refresh_token.empty()) {
    return LogoutResult{.server_revoked = true, .warning = {}};
  }
  auto revoked = revoke_server_session(*session, all_devices);
  if (!revoked) return not_revoked(revoked.error().message());
  return LogoutResult{.server_revoked = true, .warning = {}};
}

}  // namespace velmor::app

#pragma once
// Sign-out: the local part always comes first and never depends on the service, so a user who
// is offline is still signed out here; the revocation on the service follows, and its failure
// is reported in the result, never as a failure of the sign-out.

#include <string>

#include "velmor/app/client/service_http_client.hpp"
#include "velmor/base/result.hpp"
#include "velmor/core/records/stored_credentials.hpp"

namespace velmor::app {

inline constexpr std::string_view kRenewedMeanwhileText =
    "This session was just renewed by another part of Velmor. Retry in a moment.";

struct LogoutResult {
  bool server_revoked = false;  // confirmed, or nothing to revoke
  std::string warning;          // empty when there is nothing to report
};

// {"server_revoked":…,"warning":…}, members in that order.
std::string serialize_logout_result(const LogoutResult& result);

// Under the session refresh lock: loads the session, marks the user signed out and empties the
// renewed-pair slot; then, without the lock, asks the service to revoke the loaded session.
// Fails only when the lock cannot be taken or the local sign-out fails. Blocking.
Result<LogoutResult> sign_out_blocking(bool all_devices);

// One logout, and after a 401 one renewal (never stored) and one more logout with it.
Result<void> revoke_server_session(const StoredCredentials& session, bool all_devices);

// One POST /api/v1/auth/logout with {"refresh_token":…,"all_devices":…}. The outer error is a
// text from building the request (nothing was sent).
Result<ServiceReply> post_logout(const StoredCredentials& session, bool all_devices);

}  // namespace velmor::app

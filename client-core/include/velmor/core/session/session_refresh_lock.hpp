#pragma once
// The session refresh lock: `session-refresh.lock` in the program's folder, locked exclusively
// by whoever renews the stored session's tokens or rewrites the stored pair, in this process
// or in any other process of the user. The file holds no data; the lock lasts while the
// returned handle lives.
//
// And the refresh request id, the idempotency key of one renewal: the same refresh token and
// install id always give the same id, so the service recognises a renewal sent twice.

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"
#include "velmor/platform/file_lock.hpp"

namespace velmor {

inline constexpr std::string_view kSessionRefreshLockFileName = "session-refresh.lock";
inline constexpr std::chrono::milliseconds kSessionRefreshLockWait = std::chrono::seconds(45);
inline constexpr std::string_view kRefreshStillInProgress =
    "session renewal is still in progress; retry shortly";

// The held lock; dropping it releases the lock.
class SessionRefreshLock {
 public:
  explicit SessionRefreshLock(platform::LockFile file) : file_(std::move(file)) {}

 private:
  platform::LockFile file_;
};

// Blocking: creates the program's folder when missing, opens the lock file and polls every
// 25 ms for the lock. Fails with "could not determine home directory", with the system's
// text when the folder or file cannot be made or a lock attempt fails otherwise, and with
// kRefreshStillInProgress once `max_wait` has passed with another holder. A stop requested
// through `stop` ends the wait early with kRefreshStillInProgress.
Result<SessionRefreshLock> acquire_session_refresh_lock(
    std::stop_token stop = {}, std::chrono::milliseconds max_wait = kSessionRefreshLockWait);

// 64 lower-case hex digits: SHA-256 of the refresh label, 0x00, the install id, 0x00 and the
// refresh token.
std::string refresh_request_id(std::string_view refresh_token, std::string_view install_id);

// The order of the renewal body's two members: the page commands have always sent the token
// first, the bridge the request id first (the service reads the members by name).
enum class RefreshBodyOrder { token_first, request_id_first };

// The renewal request's body: `refresh_token` and its refresh_request_id, compact JSON in wiped
// memory.
SecretString token_refresh_body(std::string_view refresh_token, std::string_view install_id,
                                RefreshBodyOrder order);

}  // namespace velmor

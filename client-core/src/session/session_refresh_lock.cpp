/*
 * Serialises session refreshes through an exclusive lock on a file in the program's home folder,
 * and builds the request body for a refresh. The lock is polled until it is taken, the wait runs
 * out or a stop is requested. The body carries the refresh token with an id derived from it, so
 * repeating a refresh with the same token and install id repeats the id.
 */
#include "velmor/core/session/session_refresh_lock.hpp"

#include <thread>

#include "velmor/base/json_string.hpp"
#include "velmor/base/secret.hpp"
#include "velmor/core/constants.hpp"
#include "velmor/core/crypto/sha256.hpp"
#include "velmor/core/records/program_paths.hpp"
#include "velmor/platform/profile_dir.hpp"

namespace velmor {

Result<SessionRefreshLock> acquire_session_refresh_lock(std::stop_token stop,
                                                        std::chrono::milliseconds max_wait) {
  auto dir = velmor_home_dir();
  if (!dir) return err(std::move(dir).error());
  if (auto ec = platform::create_private_dirs(*dir)) {
    return err(ClientError::io("create program folder", ec));
  }
  auto file = platform::LockFile::open(*dir / kSessionRefreshLockFileName);
  if (!file) return err(ClientError::io("open session refresh lock", file.error()));

  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // The attempt comes before the stop and time checks, so even a `max_wait` of zero tries once,
    // and a free lock is taken although a stop was requested.
    auto locked = file->try_lock_exclusive();
    if (!locked) return err(ClientError::io("lock session refresh lock", locked.error()));
    if (*locked) return SessionRefreshLock(std::move(file).value());
    if (stop.stop_requested() || std::chrono::steady_clock::now() - start >= max_wait) {
      return err(ClientError(std::string(kRefreshStillInProgress)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

std::string refresh_request_id(std::string_view refresh_token, std::string_view install_id) {
  SecretString input(constants::kRefreshRequestLabel);  // holds the refresh token
  // The zero bytes mark where each part ends; without them install id "ab" with token "c" would
  // hash the same as "a" with "bc".
  input.push_back('\0');
  input.append(install_id);
  input.push_back('\0');
  input.append(refresh_token);
  return sha256_hex(input.view());
}

SecretString token_refresh_body(std::string_view refresh_token, std::string_view install_id,
                                RefreshBodyOrder order) {
  const std::string request_id = refresh_request_id(refresh_token, install_id);
  // Both branches send the same two members and differ only in their order.
  if (order == RefreshBodyOrder::token_first) {
    return secret_json_object(
        {{"refresh_token", refresh_token}, {"refresh_request_id", request_id}});
  }
  return secret_json_object({{"refresh_request_id", request_id}, {"refresh_token", refresh_token}});
}

}  // namespace velmor

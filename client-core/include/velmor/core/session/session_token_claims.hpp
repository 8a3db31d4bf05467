#pragma once
// The claims the client reads from a session token (an access or refresh token). The service
// signs its tokens and checks them; the client never does. It only reads four claims from the
// payload (the middle piece, base64url without padding, one JSON value):
//   `sub`  the account identity              `exp`  expiry, Unix seconds
//   `sid`  the installation (session) family `iat`  issue time, Unix seconds
// Other claims are ignored. Nothing is cached: each operation reads the token text anew.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/base/strict_json.hpp"

namespace velmor {

// The claims object of one token, held in wiped memory while it is read.
class SessionTokenClaims {
 public:
  // Fails with "session token is malformed" (no `.`), "session token payload is malformed" (not
  // base64url without padding) or "session token claims are malformed" (not one JSON value). A
  // value that is not an object reads as having no claims.
  static Result<SessionTokenClaims> read(std::string_view token);

  // `sub`, a non-empty string; else "session token is missing user identity".
  Result<std::string> subject() const;
  // `sid`, a non-empty string; else "session token is missing installation family".
  Result<std::string> session_family() const;
  // The Unix second at which the token is due for renewal; see renewal_time_for.
  std::optional<std::uint64_t> renewal_time() const;

 private:
  explicit SessionTokenClaims(SecretJson claims) : claims_(std::move(claims)) {}
  SecretJson claims_;
};

Result<std::string> token_subject(std::string_view token);
Result<std::string> token_session_family(std::string_view token);
// The renewal time of the token, none when the token or its `exp` cannot be read. Never fails.
std::optional<std::uint64_t> token_times(std::string_view token);

// Three quarters through the token's lifetime, but never later than 60 seconds before `exp`:
// exp - max(round((exp - iat) * 0.25), 60), with the 60-second margin alone when `iat` is absent,
// zero or not before `exp`. None for a result of 0 (margin not less than `exp`).
std::optional<std::uint64_t> renewal_time_for(std::uint64_t exp, std::optional<std::uint64_t> iat);

}  // namespace velmor

#pragma once
// The recovery PIN step that comes before every vault request that uploads a recovery capsule:
// an account that has a recovery PIN must be given that PIN, an account without one takes the
// typed PIN as its recovery PIN. So a capsule is never sealed under a PIN the account does not
// know.

#include <nlohmann/json.hpp>
#include <string_view>

#include "velmor/base/result.hpp"
#include "velmor/core/records/stored_credentials.hpp"

namespace velmor::app {

inline constexpr std::string_view kRecoveryPinRejectedText = "That recovery PIN did not work.";

// A recovery PIN as the commands accept it: 4 to 10 bytes, each an ASCII digit.
[[nodiscard]] bool is_recovery_pin_form(std::string_view pin);

// Reads `has_passcode` from the account (GET /api/v1/me). When it is the boolean true the PIN
// is verified and a PIN the service does not confirm fails with kRecoveryPinRejectedText; in
// every other case the PIN is set as the account's recovery PIN. Fails with the text of a
// failed request. Blocking.
Status<> ensure_recovery_pin(const StoredCredentials& session, std::string_view pin);
// The same with the account record (the reply of GET /api/v1/me) that the caller already read.
Status<> ensure_recovery_pin(const StoredCredentials& session, const nlohmann::json& account,
                             std::string_view pin);

}  // namespace velmor::app

#pragma once
// What the recovery PIN opens: a new account password for a user who forgot theirs, without any
// sign-in (a fresh installation key registered for that one request and then dropped), and the
// unlock of one vault of the signed-in account for a user who lost its passphrase. Neither
// stores anything on this device.

#include <string>
#include <string_view>

#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"

namespace velmor::app {

inline constexpr std::string_view kResetPasswordTooShortText =
    "New passphrase must be at least 8 characters.";
inline constexpr std::string_view kRecoveryPinFormText = "Enter your recovery PIN (4-10 digits).";
inline constexpr std::string_view kUnlockByPinSignedOutText =
    "Sign in again before unlocking a vault.";

struct PinPasswordReset {
  std::string email;  // as typed; the service judges it
  SecretString pin;
  SecretString new_password;
  std::string gateway_url;  // empty: the built-in service
};

// Checks the new password (at least 8 scalar values), then the PIN (4 to 10 ASCII digits), then
// the gateway URL, and sends the reset. `default_gateway` stands for an empty gateway URL. The
// request's secrets are wiped on every path.
Result<void> reset_password_with_recovery_pin(PinPasswordReset request,
                                              std::string_view default_gateway);

// Asks the service to unlock `vault_id` of the stored sign-in with `pin`; the id the reply names
// (a string `vault_id`), else `vault_id` itself.
Result<std::string> unlock_vault_by_pin_request(std::string_view vault_id, std::string_view pin);

}  // namespace velmor::app

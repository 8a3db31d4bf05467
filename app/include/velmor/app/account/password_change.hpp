#pragma once
// The account password change. Both passwords travel only sealed to the service's pinned key;
// once the service has accepted the change, the device brings what it keeps in step: the
// stored session's account auth secret and, when it belongs to the same account, the
// remembered sign-in's password. A failure after the service's acceptance says that the
// change itself went through.

#include "velmor/app/status/client_status.hpp"
#include "velmor/app/status/status_refresh.hpp"
#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"

namespace velmor::app {

inline constexpr std::string_view kPasswordChangeNeedsSignInText =
    "Sign in again before changing your password.";
inline constexpr std::string_view kPasswordChangedSessionNotUpdatedPrefix =
    "Your password changed. Sign in with your new password to restore this device's vault "
    "access. ";
inline constexpr std::string_view kPasswordChangedRememberedNotUpdatedPrefix =
    "Your password changed, but the remembered sign-in on this device could not be updated. "
    "Sign in with your new password. ";

// Changes the password on the service, updates this device's records and returns a fresh
// status. Blocking.
Result<ClientStatus> change_account_password(SecretString old_password, SecretString new_password,
                                             const StatusEnvironment& environment);

}  // namespace velmor::app

#pragma once
// The account's recovery PIN: setting or replacing it on the service, and asking the service
// whether a PIN is the current one. A session that can open its selected vault proves it with
// the set request (its account auth secret, else the vault's saved passphrase, sealed); after a
// set proved by a passphrase, every vault whose passphrase this device keeps gets a recovery
// capsule under the new PIN.

#include <string_view>

#include "velmor/app/status/client_status.hpp"
#include "velmor/app/status/status_refresh.hpp"
#include "velmor/base/result.hpp"
#include "velmor/core/records/stored_credentials.hpp"

namespace velmor::app {

inline constexpr std::string_view kSetPinSignedOutText = "Sign in again before setting a passcode.";
inline constexpr std::string_view kVerifyPinSignedOutText =
    "Sign in again before verifying a passcode.";
inline constexpr std::string_view kCapsulesIncompletePrefix =
    "Your PIN was changed, but recovery could not be prepared for every vault. Keep your account "
    "password and contact support. ";

// Sets the PIN for the stored sign-in and answers a fresh status record. The PIN's form is the
// service's to judge.
Result<ClientStatus> set_recovery_pin(std::string_view pin, const StatusEnvironment& environment);

// One capsule upload per vault of the account's list that has a saved passphrase, in list
// order; the first failure ends the step, leaving the capsules already made in place.
Result<void> upload_saved_vault_capsules(const StoredCredentials& session, std::string_view pin);

// Whether the service confirms `pin` for the stored sign-in.
Result<bool> verify_stored_recovery_pin(std::string_view pin);

}  // namespace velmor::app

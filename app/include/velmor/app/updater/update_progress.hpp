#pragma once
// Confirmations of an update's outcome to the service. A confirmation that does not get through
// becomes a record of the recovery journal, delivered later, and the user gets a warning text: an
// update action never fails only because its confirmation did.

#include <optional>
#include <string>
#include <string_view>

#include "velmor/app/updater/update_confirmation.hpp"
#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"

namespace velmor {
struct StoredCredentials;
}

namespace velmor::app {

struct SecureUpdaterState;

inline constexpr std::string_view kUpdateBindingUnavailableText =
    "The signed-in account identity is unavailable for update recovery.";

// POSTs the confirmation to the service; the request layer's failure text when it was not taken.
Status<> post_update_progress(const StoredCredentials& session,
                                         std::string_view release_id,
                                         std::string_view updater_target,
                                         const UpdateConfirmation& confirmation);

// The account binding of journal records: 64 lower-case hex digits of SHA-256 over the binding
// label, one zero byte and the access token's `sub`.
Result<std::string> update_user_binding(const StoredCredentials& session);

// Sends the confirmation; when it does not get through, journals it and answers the warning,
// which it also stores in `state`. None: delivered.
std::optional<std::string> confirm_update_progress(SecureUpdaterState& state,
                                                   const StoredCredentials& session,
                                                   std::string_view release_id,
                                                   std::string_view updater_target,
                                                   const UpdateConfirmation& confirmation);

}  // namespace velmor::app

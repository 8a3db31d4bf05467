#pragma once
// The admission queue: while the service is at capacity the page asks again, now and then,
// whether the signed-in account's selected vault is admitted, and shows the queue fields of the
// fresh status record this returns. No release check is made.

#include <optional>
#include <string>

#include "velmor/app/status/client_status.hpp"
#include "velmor/app/status/status_refresh.hpp"
#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"

namespace velmor::app {

inline constexpr std::string_view kNoAdmissionPassphraseText =
    "No saved passphrase available to check admission with.";

// `passphrase` (none or empty: the session's saved `vault_passphrase`, else the account alone).
// Only a missing or unreadable session, an invalid stored gateway, the lack of any passphrase or
// account secret and an unreadable remembered account fail it; the rest become warnings.
Result<ClientStatus> check_admission_blocking(std::optional<SecretString> passphrase,
                                                           const StatusEnvironment& environment);

}  // namespace velmor::app

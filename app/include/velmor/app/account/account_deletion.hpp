#pragma once
// Account deletion. The service answers an accepted deletion with a receipt; its identifiers
// are kept encrypted on disk so that the deletion can be followed after the account and its
// session are gone. Then the device signs out and forgets what it kept for the account. Local
// trouble after the service accepted never turns the deletion into a failure: it is reported
// in the reply's `local_warning`.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"

namespace velmor::app {

inline constexpr std::string_view kDeletionNeedsSignInText = "Sign in first.";
inline constexpr std::string_view kDeletionWithoutReceiptIdText =
    "Deletion was accepted but the server returned no receipt ID. Contact support.";
inline constexpr std::string_view kDeletionWithoutStatusTokenText =
    "Deletion was accepted but its status capability is unavailable. Contact support.";
inline constexpr std::string_view kReceiptNotSavedPrefix =
    "The deletion request was accepted but its receipt could not be saved locally: ";
inline constexpr std::string_view kCleanupNeedsRetryPrefix =
    "Deletion was accepted; local cleanup needs retry: ";
inline constexpr std::string_view kNewerSignInKeptText =
    "Your newer sign-in was kept while the deletion request completed.";
inline constexpr std::string_view kLocalWarningMember = "local_warning";

// Asks the service to delete the signed-in account, confirmed with the account password
// (sent as the service reads it, in the `passphrase` member, and wiped afterwards), and saves
// the receipt. The reply object without `status_token`, with `local_warning` when the receipt
// could not be saved. Blocking.
Result<nlohmann::ordered_json> request_account_deletion(SecretString passphrase);

// Under the session refresh lock, unless the account epoch has moved on from `epoch`: signs
// out and deletes the account's vault state, routing file and the remembered account. Stops at
// the first failing step with its text. Blocking.
Status<> clean_up_after_deletion(std::uint64_t epoch);

// Wipes and removes the reply's `status_token`, when the reply is an object that has one.
void remove_status_token(nlohmann::ordered_json& reply);

}  // namespace velmor::app

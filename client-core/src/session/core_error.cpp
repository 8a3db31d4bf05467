/*
 * Turns a core error into one line of text, choosing the wording by the error's kind. The
 * formatter appends to a string the caller owns, and the second function wraps it for callers that
 * want a new string. Depending on the kind, the line is built from the error's text, its numbers,
 * both or neither.
 */
#include "velmor/core/session/core_error.hpp"

namespace velmor {

// Appends without clearing, so a caller can put a prefix into `sink` first; what is already there
// stays in front of the message.
void fmt_core_error(const CoreError& error, std::string& sink) {
  const auto& text = error.text();
  // There is no default case: each listed kind returns from its own branch, and a value outside
  // the list would leave `sink` as it was. A new kind needs a branch here to get any text.
  switch (error.kind()) {
    case CoreErrorKind::Configuration:
      sink += "configuration error: " + text;
      return;
    case CoreErrorKind::Crypto:
      sink += "crypto error: " + text;
      return;
    case CoreErrorKind::Database:
      sink += "database error: " + text;
      return;
    case CoreErrorKind::Storage:
      sink += "storage error: " + text;
      return;
    case CoreErrorKind::Authentication:
      sink += "authentication error: " + text;
      return;
    case CoreErrorKind::Authorization:
      sink += "authorization error: " + text;
      return;
    // The fixed messages from here on leave out `text`, so details stored in such an error do not
    // show up in this line.
    case CoreErrorKind::AccountSuspended:
      sink += "account suspended";
      return;
    case CoreErrorKind::ColdWorkerPassphraseRequired:
      sink += "vault passphrase is required to open the cold worker";
      return;
    case CoreErrorKind::PassphraseIncorrect:
      sink += "vault passphrase is incorrect";
      return;
    case CoreErrorKind::VaultFormatTooNew:
      // The first number is the version found and the second the highest supported one: 7 and 5
      // give "vault format version 7 is newer than this build supports (max 5)".
      sink += "vault format version " + std::to_string(error.first_number()) +
              " is newer than this build supports (max " + std::to_string(error.second_number()) +
              ")";
      return;
    case CoreErrorKind::VaultOpenElsewhere:
      sink += "vault is already open in another session";
      return;
    case CoreErrorKind::VaultIntegrity:
      sink += "vault integrity error: " + text;
      return;
    case CoreErrorKind::VaultTooLarge:
      sink +=
          "vault exceeds the configured " + std::to_string(error.first_number()) + " byte limit";
      return;
    case CoreErrorKind::RateLimited:
      sink += "rate limited: retry after " + std::to_string(error.first_number()) + "s";
      return;
    case CoreErrorKind::Validation:
      sink += "validation error: " + text;
      return;
    case CoreErrorKind::NotFound:
      sink += "not found: " + text;
      return;
    case CoreErrorKind::Conflict:
      sink += "conflict: " + text;
      return;
    case CoreErrorKind::Internal:
      sink += "internal error: " + text;
      return;
    case CoreErrorKind::ExternalService:
      sink += "external service error: " + text + ": " + error.second_text();
      return;
    case CoreErrorKind::ServiceUnavailable:
      sink += "service unavailable: " + text;
      return;
    case CoreErrorKind::Vault:
      sink += "vault error: " + text;
      return;
    case CoreErrorKind::Serialization:
      sink += "serialization error: " + text;
      return;
    case CoreErrorKind::Queued:
      // With numbers 3 and 8 and a cap of 10 this reads "queued: position 3 of 8 active (cap 10)".
      sink += "queued: position " + std::to_string(error.first_number()) + " of " +
              std::to_string(error.second_number()) + " active (cap " +
              std::to_string(error.cap()) + ")";
      return;
  }
}

std::string core_error_text(const CoreError& error) {
  std::string text;
  fmt_core_error(error, text);
  return text;
}

}  // namespace velmor

#pragma once
// How the bridge's request forwarding classifies a failure: which public error an assistant
// application receives depends on whether the user must sign in again, the service was never
// reached, or the request may already have been carried out.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "velmor/base/client_error.hpp"

namespace velmor {

// The kinds keep their numbers once shipped; map them by name, never by number.
enum class ForwardErrorKind : int {
  AuthenticationRequired = 0,  // the user must sign in again
  ServiceUnavailable = 1,      // the service could not be reached; the sign-in stays valid
  AccountSuspended = 2,        // the service suspended the account
  PassphraseRequired = 3,      // the vault is locked and nothing on this device could open it
  Busy = 4,                    // the service refuses more work for now
  InvalidRequest = 5,          // the service rejected the request itself
  TimedOut = 10,               // the request timed out after it may have reached the service
  Interrupted = 11,  // any other transport failure after the request may have reached the service
  Internal = 12,     // anything else, local failures of the forwarder included
};

// "AuthenticationRequired", "TimedOut", ...: the kind's name as the code spells it.
std::string_view forward_error_kind_name(ForwardErrorKind kind);

// The failure of one forwarded request. `request_id` is the service's own id of the failed
// request, present only when the failure was read from the service's error reply.
//
// `kind` describes the failure that ended the call; `may_have_run` says that an earlier attempt
// of the same call may have been carried out by the service (it was sent and no answer was read,
// or the answer was 408 or a 5xx), whatever the later attempts met. TimedOut and Interrupted say
// that of the last attempt itself.
struct ForwardError {
  // Not an aggregate: g++ 12 destroys an aggregate temporary made inside a co_await twice.
  ForwardError() {}
  explicit ForwardError(ForwardErrorKind k, std::optional<std::string> id = std::nullopt)
      : kind(k), request_id(std::move(id)) {}

  ForwardErrorKind kind = ForwardErrorKind::Internal;
  std::optional<std::string> request_id;
  bool may_have_run = false;
};

// Whether the service may have carried out the request that ended with `error`.
[[nodiscard]] bool may_have_been_carried_out(const ForwardError& error);

// A failure of the session renewal or of building a forwarded request's proof headers: an HTTP
// transport failure anywhere in the chain keeps the sign-in (ServiceUnavailable); otherwise a
// display text naming a sign-in problem ("sign in", "no refresh token", "installation key",
// "session has been cleared", ASCII case ignored) means AuthenticationRequired.
ForwardErrorKind is_recoverable_without_sign_in(ClientError error);

// A transport failure of a request to the service (an HttpClient error, possibly wrapped), by
// the whole chain of causes: a failed connect anywhere means the service was never reached
// (ServiceUnavailable), even when the connect attempt timed out; otherwise a time-out of the
// client or an operating-system "timed out" means TimedOut; anything else Interrupted.
ForwardErrorKind classify_forward_failure(ClientError error);

}  // namespace velmor

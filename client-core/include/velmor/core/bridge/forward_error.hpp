#pragma once
// How the bridge's request forwarding classifies a failure: which public error an assistant
// application receives depends on whether the user must sign in again, the service was never
// reached, or the request may already have been carried out.

#include "velmor/base/client_error.hpp"

namespace velmor {

// The kinds the client core produces keep these values; the forwarding adds its own kinds
// (account suspended, passphrase required, busy, ...) beside them.
enum class ForwardErrorKind : int {
  AuthenticationRequired = 0,  // the user must sign in again
  ServiceUnavailable = 1,      // the service could not be reached; the sign-in stays valid
  TimedOut = 10,               // the request timed out after it may have reached the service
  Interrupted = 11,  // any other transport failure after the request may have reached the service
};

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

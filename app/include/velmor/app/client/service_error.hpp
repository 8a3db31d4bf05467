#pragma once
// The one user-facing text of a failed service request. The page and the heartbeat read the
// service's code, its request id and the retry-after wait back out of the suffixes:
//   "<base>[ [code: C]][ [request_id: R]][ [retry_after: N]]"
// with the retry-after suffix only for replies of status 429 or 503.

#include <string>
#include <string_view>

#include "velmor/app/client/service_http_client.hpp"
#include "velmor/base/result.hpp"

namespace velmor::app {

// The base text comes from the status and from words in the service's message (the `error`
// member of a JSON object reply, else the whole body); a transport failure gives the HTTP
// client's own description without any suffix. Sets no busy gate: callers do that.
std::string describe_api_error(RequestFailure failure);

// The same failure as an error that shows describe_api_error's text and keeps what lies beneath:
// a transport failure wraps the HTTP client's error (`ErrorSource::http`), a status failure
// carries its status (`ErrorSource::service`).
ClientError service_request_error(RequestFailure failure);

// What a request meets when its session can no longer be used: the service refused the
// account's session, or the session was made before this installation signed its requests.
inline constexpr std::string_view kSignInAgainText =
    "Your account could not be verified. Sign in again to continue.";
inline constexpr std::string_view kPredatesProofText =
    "this session predates installation proof; sign in again";

// The texts of a refused credential check when the service's reply names no reason.
inline constexpr std::string_view kSignInRefusedText =
    "The email or password is not right. Check them and try again.";
inline constexpr std::string_view kPinResetRefusedText =
    "The email or recovery PIN is not right. Check them and try again.";

// For the requests that check an e-mail with a password or a PIN (sign-in, registration, the
// password reset by PIN): a 401 or 403 says that what the user typed is not right, not that a
// session ended. Its text is the service's `error` member, trimmed, or `refused_text` when the
// reply has none, followed by the usual suffixes. Every other outcome passes unchanged.
Result<ServiceReply> with_credential_refusal(Result<ServiceReply> sent,
                                             std::string_view refused_text);

}  // namespace velmor::app

/*
 * Sorts a failed forward into a ForwardErrorKind and tells what the caller may conclude from it.
 * One classifier walks the cause chain to separate a connect that reached nothing from a timeout
 * and from a later break; the other reads the message text for sign-in trouble. The kind then
 * feeds the question whether the request may already have run, which decides if repeating it could
 * do the work twice.
 */
#include "velmor/core/bridge/forward_error.hpp"

#include <array>
#include <cerrno>
#include <string>
#include <string_view>

#include "velmor/core/net/http_client.hpp"

namespace velmor {

std::string_view forward_error_kind_name(ForwardErrorKind kind) {
  switch (kind) {
    case ForwardErrorKind::AuthenticationRequired:
      return "AuthenticationRequired";
    case ForwardErrorKind::ServiceUnavailable:
      return "ServiceUnavailable";
    case ForwardErrorKind::AccountSuspended:
      return "AccountSuspended";
    case ForwardErrorKind::PassphraseRequired:
      return "PassphraseRequired";
    case ForwardErrorKind::Busy:
      return "Busy";
    case ForwardErrorKind::InvalidRequest:
      return "InvalidRequest";
    case ForwardErrorKind::TimedOut:
      return "TimedOut";
    case ForwardErrorKind::Interrupted:
      return "Interrupted";
    case ForwardErrorKind::Internal:
      return "Internal";
  }
  return "Internal";
}

// TimedOut and Interrupted count even when may_have_run is false, because in both cases the
// request may have arrived before the answer was lost.
bool may_have_been_carried_out(const ForwardError& error) {
  return error.may_have_run || error.kind == ForwardErrorKind::TimedOut ||
         error.kind == ForwardErrorKind::Interrupted;
}

// Yields a kind, not a yes or no: AuthenticationRequired when the message holds a known phrase,
// ServiceUnavailable otherwise.
ForwardErrorKind is_recoverable_without_sign_in(ClientError error) {
  // A transport failure says nothing about the sign-in, whatever the text on top of it says.
  if (error.holds(ErrorSource::http)) return ForwardErrorKind::ServiceUnavailable;

  // The phrases below are lower case, so "Please Sign In" matches only after this ASCII folding; a
  // new phrase must be lower case too.
  std::string lowered = error.message();
  for (char& ch : lowered) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  static constexpr std::array<std::string_view, 4> kSignInProblems = {
      "sign in", "no refresh token", "installation key", "session has been cleared"};
  for (auto phrase : kSignInProblems) {
    if (lowered.find(phrase) != std::string::npos) return ForwardErrorKind::AuthenticationRequired;
  }
  return ForwardErrorKind::ServiceUnavailable;
}

ForwardErrorKind classify_forward_failure(ClientError error) {
  // The connect test runs over the whole chain first: a connect that timed out reached nothing.
  if (holds_http_failure(error, HttpFailure::connect)) return ForwardErrorKind::ServiceUnavailable;
  // Codes are compared only together with their source, since the same integer can mean different
  // things for http and io.
  for (const ClientError* e = &error; e != nullptr; e = e->cause()) {
    const bool client_timeout =
        e->source() == ErrorSource::http && e->code() == static_cast<int>(HttpFailure::timeout);
    const bool os_timeout = e->source() == ErrorSource::io && e->code() == ETIMEDOUT;
    if (client_timeout || os_timeout) return ForwardErrorKind::TimedOut;
  }
  return ForwardErrorKind::Interrupted;
}

}  // namespace velmor

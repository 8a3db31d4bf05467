#pragma once
// Bug reports from the page's dialog. While a session is stored a report is sent at once with
// the account's context; otherwise, or when the service cannot be reached, it waits in the
// report queue (bug_report_queue.hpp) until the next sign-in or registration.

#include <string_view>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/core/records/stored_credentials.hpp"

namespace velmor::app {

// What a report says about this build.
inline constexpr std::string_view kReportPlatform = "linux";
inline constexpr std::string_view kReportArch = "x86_64";
inline constexpr std::string_view kReportOsVersion = "linux (x86_64)";

// Posts one report with `session`: the account's e-mail (when GET /api/v1/me gives one), the
// code and request id read out of `last_error`, the time of sending, the installation's
// security id and the session's vault. Sent once: no busy gate, no renewal on 401. Fails with
// the signing step's or describe_api_error's text.
Status<> submit_bug_report(const StoredCredentials& session, std::string_view issue_type,
                           std::string_view details, std::string_view last_error);

// How a report left: sent, or put into the queue. `client_report_bug` answers null for the first
// two (the dialog told a signed-out user beforehand that the report is kept) and
// kBugReportQueuedText when a send failed and the report was queued instead.
enum class BugReportOutcome { sent, queued_while_signed_out, queued_after_failed_send };

inline constexpr std::string_view kBugReportQueuedText =
    "Your report could not be sent right now, so it was saved on this device. It will be sent "
    "automatically the next time you sign in.";

// The body of `client_report_bug`: the issue type and details trimmed, details of fewer than 8
// bytes refused with "Add a short description before sending."; then sent with the stored
// session, or queued when none is stored. A send that fails by transport or with a status of 500
// or more is queued as well; any other failed send is not, and its text is the outcome.
Result<BugReportOutcome> report_bug(std::string_view issue_type, std::string_view details,
                                    std::string_view last_error);

}  // namespace velmor::app

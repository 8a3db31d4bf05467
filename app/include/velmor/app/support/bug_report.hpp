#pragma once
// Bug reports from the page's dialog. While a session is stored a report is sent at once with
// the account's context; otherwise it waits in the report queue (bug_report_queue.hpp) until
// the next sign-in with e-mail and password, or registration.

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

// The body of `client_report_bug`: the issue type and details trimmed, details of fewer than 8
// bytes refused with "Add a short description before sending."; then sent with the stored
// session, or queued when none is stored. A failed send is not queued.
Status<> report_bug(std::string_view issue_type, std::string_view details,
                    std::string_view last_error);

}  // namespace velmor::app

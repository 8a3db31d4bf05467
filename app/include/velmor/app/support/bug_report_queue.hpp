#pragma once
// The report queue: `bug-report-queue.jsonl` in the program's folder, one report per line (a
// compact JSON object and a line feed), kept while no session is stored or the service cannot
// be reached, and worked through by the next sign-in (the remembered one included) or
// registration.
//
// Appending and the flush take the lock file `bug-report-queue.lock` beside the queue, so a
// report appended while a flush runs is never lost: the append waits for the flush to end. The
// flush rewrites the queue atomically (a temporary file moved over it, then the folder flushed),
// so a crash or a full disk in the middle leaves the old queue whole.

#include <memory>
#include <string_view>

#include "velmor/app/account/bug_report_flush.hpp"
#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/core/records/stored_credentials.hpp"

namespace velmor::app {

inline constexpr std::string_view kBugReportQueueFileName = "bug-report-queue.jsonl";
inline constexpr std::string_view kBugReportQueueLockFileName = "bug-report-queue.lock";

// Appends one report, creating the folder (and its parents) and the file when missing. Fails
// with "could not create report queue: ", "could not open report queue: " or "could not write
// report queue: " followed by the system's text.
Status<> queue_bug_report(std::string_view issue_type, std::string_view details,
                          std::string_view last_error);

// Sends every queued report with `session`, one after another; the reports that fail stay in the
// queue, in their order, and lines that are not JSON are dropped. When none was sent the file is
// left exactly as it was. Reports nothing.
void send_queued_bug_reports(const StoredCredentials& session) noexcept;

// The flush that the program and the harness install (install_bug_report_queue_flush).
std::shared_ptr<BugReportQueueFlush> make_bug_report_queue_flush();

}  // namespace velmor::app

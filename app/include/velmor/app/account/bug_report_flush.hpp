#pragma once
// After every successful sign-in (the remembered one included) or registration, the bug reports
// queued while signed out or while the service was unreachable are sent with the new session. The
// support code provides the sender; until one is installed the flush does nothing. Its outcome is
// never reported to the caller.

#include <memory>

#include "velmor/core/records/stored_credentials.hpp"

namespace velmor::app {

class BugReportQueueFlush {
 public:
  virtual ~BugReportQueueFlush() = default;
  // Works through the queue with `session`; must not throw.
  virtual void flush(const StoredCredentials& session) noexcept = 0;
};

// Runs the installed sender, if any.
void flush_bug_report_queue(const StoredCredentials& session) noexcept;

// Installs the process's sender (none: the flush does nothing). Returns the previous one.
std::shared_ptr<BugReportQueueFlush> install_bug_report_queue_flush(
    std::shared_ptr<BugReportQueueFlush> sender);

}  // namespace velmor::app

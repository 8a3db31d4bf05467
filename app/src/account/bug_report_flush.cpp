/*
 * Keeps one replaceable, process-wide sender behind a mutex and passes flush calls to it, doing
 * nothing while none is installed.
 */
#include "velmor/app/account/bug_report_flush.hpp"

#include <mutex>

namespace velmor::app {
namespace {

std::mutex& sender_lock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<BugReportQueueFlush>& installed_sender() {
  static std::shared_ptr<BugReportQueueFlush> sender;
  return sender;
}

}  // namespace

void flush_bug_report_queue(const StoredCredentials& session) noexcept {
  std::shared_ptr<BugReportQueueFlush> sender;
  {
    std::lock_guard hold(sender_lock());
    // The copy keeps the sender alive if it is replaced meanwhile, and lets flush run with the
    // lock released.
    sender = installed_sender();
  }
  if (sender) sender->flush(session);
}

std::shared_ptr<BugReportQueueFlush> install_bug_report_queue_flush(
    std::shared_ptr<BugReportQueueFlush> sender) {
  std::lock_guard hold(sender_lock());
  // After the swap `sender` holds the previous one, possibly null.
  std::swap(installed_sender(), sender);
  return sender;
}

}  // namespace velmor::app

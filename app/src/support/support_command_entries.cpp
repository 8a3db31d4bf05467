// The page commands of the bug report and the personal-data request.
#include "velmor/app/commands/command_table.hpp"

// The bodies are named locals: g++ 12 destroys a capturing temporary made inside a co_await
// expression twice.

#include <asio/awaitable.hpp>

#include "velmor/app/support/bug_report.hpp"
#include "velmor/app/support/data_request_email.hpp"

namespace velmor::app {
namespace {

// For commands with nothing to return: success becomes a null answer, and a failure keeps only its
// message text.
CommandAnswer answer_status(const Status<>& done) {
  if (!done) return err(done.error().message());
  return answer_null();
}

// A missing or unusable argument ends the command before any work is handed to the pool. The texts
// are moved into the body, which then owns all it needs while it runs there.
asio::awaitable<CommandAnswer> client_report_bug(CommandCall call) {
  const auto args = call.arguments();
  VELMOR_CO_ASSIGN_OR_RETURN(auto issue_type, args.text("issueType"));
  VELMOR_CO_ASSIGN_OR_RETURN(auto details, args.text("details"));
  VELMOR_CO_ASSIGN_OR_RETURN(auto last_error, args.text("lastError"));
  auto body = [issue_type = std::move(issue_type), details = std::move(details),
               last_error = std::move(last_error)]() -> CommandAnswer {
    auto reported = report_bug(issue_type, details, last_error);
    if (!reported) return err(reported.error().message());
    // A report that could only be queued is still a success, but the page gets a text saying so;
    // other successes answer null.
    if (*reported == BugReportOutcome::queued_after_failed_send) {
      return answer_json(std::string(kBugReportQueuedText));
    }
    return answer_null();
  };
  co_return co_await run_on_blocking_pool(std::move(body));
}

// Opening the mail program can block until the handler's wait limit, so this too runs on the
// blocking pool.
asio::awaitable<CommandAnswer> client_open_data_request_email(CommandCall) {
  auto body = []() -> CommandAnswer { return answer_status(open_data_request_email()); };
  co_return co_await run_on_blocking_pool(std::move(body));
}

}  // namespace

std::vector<CommandEntry> support_command_entries() {
  return {
      {"client_report_bug", CommandRuns::pool, client_report_bug, nullptr},
      {"client_open_data_request_email", CommandRuns::pool, client_open_data_request_email,
       nullptr},
  };
}

}  // namespace velmor::app

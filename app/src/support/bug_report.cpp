#include "velmor/app/support/bug_report.hpp"

#include <nlohmann/json.hpp>
#include <string>

#include "velmor/app/client/authenticated_request.hpp"
#include "velmor/app/client/service_error.hpp"
#include "velmor/app/support/bug_report_queue.hpp"
#include "velmor/app/support/error_reference.hpp"
#include "velmor/app/support/utc_timestamp.hpp"
#include "velmor/base/unicode_whitespace.hpp"
#include "velmor/core/build_info.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/core/service/service_endpoints.hpp"

namespace velmor::app {
namespace {

constexpr std::size_t kShortestDetails = 8;
constexpr std::string_view kTooShortText = "Add a short description before sending.";

// The installation's security id as the stored session has it now; empty without one.
std::string current_security_id() {
  auto loaded = load_stored_credentials();
  if (!loaded || !loaded->has_value()) return {};
  return std::string((*loaded)->install_id.view());
}

// The account's e-mail, or empty when the account record is unavailable or has none.
std::string account_email(const StoredCredentials& session) {
  auto me = authenticated_get_json(session, endpoints::kMe);
  if (!me || !me->is_object()) return {};
  auto it = me->find("email");
  if (it == me->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A send that did not reach the service, or that the service could not take just now (a status
// of 500 or more), is worth another try; a refusal, or a report that could not be signed, is not.
bool worth_queueing(const ClientError& failure) {
  if (failure.holds(ErrorSource::http)) return true;
  const ClientError* service = failure.find(ErrorSource::service);
  return service != nullptr && service->code() >= 500;
}

}  // namespace

Status<> submit_bug_report(const StoredCredentials& session, std::string_view issue_type,
                           std::string_view details, std::string_view last_error) {
  const std::string email = account_email(session);
  const ErrorReference reference = parse_error_reference(last_error);
  // nlohmann's object keeps its members in ascending order of their names.
  nlohmann::json report = {
      {"app_version", std::string(installed_version())},
      {"arch", std::string(kReportArch)},
      {"client_timestamp", utc_timestamp_now()},
      {"details", std::string(details)},
      {"email", email},
      {"error_code", reference.code},
      {"issue_type", std::string(issue_type)},
      {"last_error", std::string(last_error)},
      {"os_version", std::string(kReportOsVersion)},
      {"platform", std::string(kReportPlatform)},
      {"request_id", reference.request_id},
      {"security_id", current_security_id()},
      {"vault_id", std::string(session.vault_id.view())},
  };
  std::string body;
  try {
    body = report.dump();
  } catch (const nlohmann::json::exception&) {
    return err(ClientError("the bug report is not valid UTF-8"));
  }
  return reply_status(send_service_call(
      ServiceCall::session_proved("POST", endpoints::kBugReport, session, Sending::once)
          .json_body(SecretString(body))));
}

Result<BugReportOutcome> report_bug(std::string_view issue_type, std::string_view details,
                                    std::string_view last_error) {
  const std::string_view trimmed_type = trim_unicode_whitespace(issue_type);
  const std::string_view trimmed_details = trim_unicode_whitespace(details);
  if (trimmed_details.size() < kShortestDetails)
    return err(ClientError(std::string(kTooShortText)));
  VELMOR_ASSIGN_OR_RETURN(auto session, load_stored_credentials());
  if (!session.has_value()) {
    VELMOR_RETURN_IF_ERROR(queue_bug_report(trimmed_type, trimmed_details, last_error));
    return BugReportOutcome::queued_while_signed_out;
  }
  auto sent = submit_bug_report(*session, trimmed_type, trimmed_details, last_error);
  if (sent) return BugReportOutcome::sent;
  if (!worth_queueing(sent.error())) return err(std::move(sent).error());
  VELMOR_RETURN_IF_ERROR(queue_bug_report(trimmed_type, trimmed_details, last_error));
  return BugReportOutcome::queued_after_failed_send;
}

}  // namespace velmor::app

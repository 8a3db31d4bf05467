#include "velmor/core/bridge/classify_service_error.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "velmor/base/json_depth.hpp"

namespace velmor {
namespace {

constexpr std::array<std::pair<std::string_view, ForwardErrorKind>, 7> kServiceCodes = {{
    {"AUTHENTICATION_REQUIRED", ForwardErrorKind::AuthenticationRequired},
    {"SERVICE_UNAVAILABLE", ForwardErrorKind::ServiceUnavailable},
    {"DEPENDENCY_UNAVAILABLE", ForwardErrorKind::ServiceUnavailable},
    {"ACCOUNT_SUSPENDED", ForwardErrorKind::AccountSuspended},
    {"RATE_LIMITED", ForwardErrorKind::Busy},
    {"CAPACITY_QUEUED", ForwardErrorKind::Busy},
    {"INVALID_REQUEST", ForwardErrorKind::InvalidRequest},
}};

ForwardErrorKind status_kind(std::uint16_t status) {
  if (status == 429) return ForwardErrorKind::Busy;
  if (status == 401) return ForwardErrorKind::AuthenticationRequired;
  if (status >= 500 && status <= 599) return ForwardErrorKind::Interrupted;
  return ForwardErrorKind::Internal;
}

}  // namespace

ForwardError classify_service_error(std::uint16_t status, std::string_view body) {
  ForwardError error(status_kind(status));
  // One JSON value with white space around it, read as any JSON reader reads it: a member given
  // twice counts with its last value rather than making the whole reply unreadable.
  const nlohmann::json reply = parse_json_within_depth(body);
  if (reply.is_discarded() || !reply.is_object()) return error;

  if (auto code = reply.find("code"); code != reply.end() && code->is_string()) {
    const auto& text = code->get_ref<const std::string&>();
    for (const auto& [known, kind] : kServiceCodes) {
      if (text == known) error.kind = kind;
    }
  }
  if (auto id = reply.find("request_id"); id != reply.end() && id->is_string()) {
    error.request_id = id->get<std::string>();
  }
  return error;
}

}  // namespace velmor

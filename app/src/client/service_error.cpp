/*
 * Turns failed service requests into the texts and errors that callers show. The body is read as a
 * JSON error object where possible and as plain text otherwise, then the status and wording choose
 * the main sentence, and code, request id and retry time follow in brackets. Failures without a
 * reply keep their transport error.
 */
#include "velmor/app/client/service_error.hpp"

#include <nlohmann/json.hpp>

#include "velmor/base/json_depth.hpp"
#include "velmor/base/unicode_whitespace.hpp"
#include "velmor/core/session/retry_backoff.hpp"

namespace velmor::app {
namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

std::string trimmed(std::string_view text) {
  return std::string(trim_unicode_whitespace(text));
}

// has_error_member tells a message the service put in its error member from a raw body used as a
// fallback.
struct ServiceErrorBody {
  std::string message;
  std::string code;
  std::string request_id;
  bool has_error_member = false;
};

ServiceErrorBody read_error_body(std::string body) {
  ServiceErrorBody out;
  // A body that is not a JSON object, or has no string in error, becomes the message whole. In the
  // second case code and request_id are still kept.
  auto parsed = parse_json_within_depth(body);
  if (parsed.is_object()) {
    auto string_member = [&](const char* name) -> std::optional<std::string> {
      auto it = parsed.find(name);
      if (it == parsed.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    out.code = string_member("code").value_or("");
    out.request_id = string_member("request_id").value_or("");
    if (auto message = string_member("error")) {
      out.message = std::move(*message);
      out.has_error_member = true;
      return out;
    }
  }
  out.message = std::move(body);
  return out;
}

std::string base_text(long status, const std::string& message) {
  std::string lower = ascii_lower(message);
  // Branch order matters because the wording counts as well as the status: a 400 saying
  // "Unauthorized" asks for a new sign-in, and a 500 saying "already exists" is shown without the
  // server error prefix.
  if (status == 401 || contains(lower, "authentication") || contains(lower, "unauthorized")) {
    return std::string(kSignInAgainText);
  }
  std::string text;
  if (status == 403 || contains(lower, "authorization")) {
    text = trimmed(message);
  } else if (status == 409 || contains(lower, "already") || contains(lower, "vault limit")) {
    // Repeated prefixes are all removed, so "conflict: conflict: name taken" becomes "name taken".
    std::string_view rest = message;
    while (rest.starts_with("conflict: ")) rest.remove_prefix(10);
    text = trimmed(rest);
  } else if (status < 500 || status == 429 || contains(lower, "rate limited")) {
    text = trimmed(message);
  } else {
    std::string detail = trimmed(message);
    if (detail.empty()) return "Request failed with HTTP " + std::to_string(status);
    return "Server error (" + std::to_string(status) + "): " + detail;
  }
  // An empty message would leave the user with nothing to read.
  if (text.empty()) return "Request failed with HTTP " + std::to_string(status);
  return text;
}

std::string with_suffixes(std::string text, const ServiceErrorBody& body,
                          std::optional<std::uint64_t> retry_after) {
  // Empty parts are left out. Code "x" and a wait of 5 without a request id give " [code: x]
  // [retry_after: 5]".
  if (!body.code.empty()) text += " [code: " + body.code + "]";
  if (!body.request_id.empty()) text += " [request_id: " + body.request_id + "]";
  if (retry_after) text += " [retry_after: " + std::to_string(*retry_after) + "]";
  return text;
}

ServiceErrorBody read_reply_body(const HttpResponse& reply) {
  auto text = read_reply_text(reply);
  return read_error_body(text ? std::string(*text) : std::string("request failed"));
}

}  // namespace

Result<ServiceReply> with_credential_refusal(Result<ServiceReply> sent,
                                             std::string_view refused_text) {
  if (!sent || sent->ok()) return sent;
  const long status = sent->error().status();
  if (status != 401 && status != 403) return sent;
  const ServiceErrorBody body = read_reply_body(sent->error().reply());
  // A raw body is not shown here: without a non-blank error member the caller's refusal text is
  // used. Statuses other than 401 and 403 have already passed through unchanged.
  std::string text = body.has_error_member ? trimmed(body.message) : std::string();
  if (text.empty()) text = std::string(refused_text);
  return err(ClientError(ErrorSource::service, static_cast<int>(status),
                         with_suffixes(std::move(text), body, std::nullopt)));
}

std::string describe_api_error(RequestFailure failure) {
  if (!failure.has_reply()) return failure.transport_error().message();
  const HttpResponse& reply = failure.reply();
  const long status = reply.status;

  std::optional<std::uint64_t> retry_after;
  // Only these two statuses report a wait, given in whole seconds and at least one.
  if (status == 429 || status == 503) {
    retry_after = whole_seconds_at_least_one(
        retry_after_wait(retry_after_seconds(reply.header("Retry-After"))));
  }

  const ServiceErrorBody body = read_reply_body(reply);
  return with_suffixes(base_text(status, body.message), body, retry_after);
}

ClientError service_request_error(RequestFailure failure) {
  if (!failure.has_reply()) return ClientError::wrap(std::move(failure).transport_error());
  // Read before the failure is moved into describe_api_error.
  const long status = failure.status();
  return ClientError(ErrorSource::service, static_cast<int>(status),
                     describe_api_error(std::move(failure)));
}

}  // namespace velmor::app

// Service failures become one text each. Every row goes through a real reply from the stand-in,
// so the status, the headers and the body arrive exactly as the client reads them.

#include "velmor/app/client/service_error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "velmor/app/client/service_http_client.hpp"
#include "velmor/testing/service_stand_in.hpp"

namespace velmor::app {
namespace {

using testing::ServiceStandIn;
using testing::StandInReply;

constexpr const char* kUnverifiedText =
    "Your account could not be verified. Sign in again to continue.";

// Only one reply is scripted, so each call makes a single GET to the fixed path. If the request
// succeeds, the empty string is returned, because there is no error to take from the outcome, and
// the row then also fails its comparison.
std::string failure_text(ServiceStandIn& service, StandInReply reply) {
  service.script("GET", "/api/v1/thing", std::move(reply));
  auto outcome = send_service_request(new_service_request("GET", service.url(), "/api/v1/thing"));
  EXPECT_FALSE(outcome.ok());
  if (outcome.ok()) return {};
  return describe_api_error(std::move(outcome).error());
}

struct ErrorRow {
  const char* scenario;
  int status;
  std::string body;
  const char* content_type;
  const char* retry_after;  // nullptr: no header
  std::string expected;     // a regular expression when it begins with '^'
};

TEST(ServiceErrorText, EachReplyGivesItsText) {
  // Rows that carry a wait use a pattern, since the exact second may vary: a header of 10 may show
  // as 10 or 11, and a 429 without the header as 30 to 35. The row with 300 nested brackets
  // expects the raw body after the status prefix, so neither its error member nor its message is
  // picked out.
  const std::vector<ErrorRow> rows = {
      {"server error with code and request id", 500,
       R"({"error":"Database down","code":"DB_DOWN","request_id":"r-1"})", "application/json",
       nullptr, "Server error (500): Database down [code: DB_DOWN] [request_id: r-1]"},
      {"conflict prefix removed", 409,
       R"({"error":"conflict: A vault with this name already exists"})", "application/json",
       nullptr, "A vault with this name already exists"},
      {"repeated conflict prefixes removed", 409, R"({"error":"conflict: conflict:  dup "})",
       "application/json", nullptr, "dup"},
      {"only the lower-case prefix is removed", 409, R"({"error":"Conflict: name taken"})",
       "application/json", nullptr, "Conflict: name taken"},
      {"unauthorized in the message wins over the status", 500,
       R"({"error":"Unauthorized device"})", "application/json", nullptr, kUnverifiedText},
      {"plain-text 503 with its wait", 503, "maintenance", "text/plain", "10",
       R"(^Server error \(503\): maintenance \[retry_after: 1[01]\]$)"},
      {"429 without Retry-After waits 30 s and more", 429, R"({"error":"rate limited"})",
       "application/json", nullptr, R"(^rate limited \[retry_after: 3[0-5]\]$)"},
      {"401 keeps its code", 401, R"({"code":"TOKEN_EXPIRED"})", "application/json", nullptr,
       std::string(kUnverifiedText) + " [code: TOKEN_EXPIRED]"},
      {"403 message trimmed", 403, R"({"error":"  Not allowed for this vault  "})",
       "application/json", nullptr, "Not allowed for this vault"},
      {"empty code adds no suffix", 422, R"({"error":"Invalid name","code":""})",
       "application/json", nullptr, "Invalid name"},
      {"non-string error falls back to the body", 400, R"({"error":42})", "application/json",
       nullptr, R"({"error":42})"},
      {"html page trimmed", 404, "\n  <html><body>Not here</body></html>\n", "text/html", nullptr,
       "<html><body>Not here</body></html>"},
      {"unreadable body", 502, std::string("\xff\xfe oops", 7), "text/plain", nullptr,
       "Server error (502): request failed"},
      {"empty message gets a text of its own", 400, "", "text/plain", nullptr,
       "Request failed with HTTP 400"},
      {"blank server message gets a text of its own", 500, R"({"error":"   "})", "application/json",
       nullptr, "Request failed with HTTP 500"},
      {"a body nested too deeply is not read as JSON", 500,
       R"({"error":"Database down","x":)" + std::string(300, '[') + std::string(300, ']') + "}",
       "application/json", nullptr,
       R"(Server error (500): {"error":"Database down","x":)" + std::string(300, '[') +
           std::string(300, ']') + "}"},
      {"suffixes follow in order on a 503", 503,
       R"({"error":"busy","code":"Q","request_id":"r-9"})", "application/json", "+5",
       R"(^Server error \(503\): busy \[code: Q\] \[request_id: r-9\] \[retry_after: [56]\]$)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.scenario);
    ServiceStandIn service;
    auto reply = StandInReply::text(row.status, row.body, row.content_type);
    // A null pointer leaves the header out altogether, which is a different case from sending an
    // empty one.
    if (row.retry_after) reply.header("Retry-After", row.retry_after);
    std::string text = failure_text(service, std::move(reply));
    // Literal rows contain brackets and parentheses that a pattern would read as syntax, so only
    // rows marked with '^' go through std::regex. As regex_match must cover the whole text, an
    // extra suffix fails the row too.
    if (row.expected.starts_with("^")) {
      EXPECT_TRUE(std::regex_match(text, std::regex(row.expected))) << text;
    } else {
      EXPECT_EQ(text, row.expected);
    }
  }
}

TEST(ServiceErrorText, TransportFailureIsTheClientsOwnDescription) {
  std::string url;
  {
    ServiceStandIn gone;
    url = gone.url();
  }
  auto outcome = send_service_request(new_service_request("GET", url, "/api/v1/me"));
  ASSERT_FALSE(outcome.ok());
  // This has to be asked before the next line moves the error out of the outcome.
  EXPECT_FALSE(outcome.error().has_reply());
  std::string text = describe_api_error(std::move(outcome).error());
  EXPECT_THAT(text, ::testing::StartsWith(url + "/api/v1/me: "));
  // Code, request id and wait are all appended in square brackets, so the absence of '[' shows
  // that no suffix was added.
  EXPECT_EQ(text.find('['), std::string::npos) << text;
}

}  // namespace
}  // namespace velmor::app

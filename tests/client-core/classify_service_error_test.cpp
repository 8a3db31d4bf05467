// How an unsuccessful reply of the service to a forwarded request is read.

#include "velmor/core/bridge/classify_service_error.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmor {
namespace {

using Kind = ForwardErrorKind;

TEST(ClassifyServiceError, TheCodeDecidesOverTheStatusAndTheRequestIdIsKept) {
  struct Case {
    int status;
    std::string body;
    Kind kind;
    std::optional<std::string> request_id;
  };
  const Case cases[] = {
      // Known codes, whatever the status.
      {401, R"({"code":"AUTHENTICATION_REQUIRED","request_id":"r1"})", Kind::AuthenticationRequired,
       "r1"},
      {401, R"({"code":"SERVICE_UNAVAILABLE","request_id":"r2"})", Kind::ServiceUnavailable, "r2"},
      {502, R"({"code":"DEPENDENCY_UNAVAILABLE"})", Kind::ServiceUnavailable, std::nullopt},
      {403, R"({"error":"x","code":"ACCOUNT_SUSPENDED","request_id":"r3"})", Kind::AccountSuspended,
       "r3"},
      {429, R"({"code":"RATE_LIMITED"})", Kind::Busy, std::nullopt},
      {503, R"({"code":"CAPACITY_QUEUED","request_id":"r4"})", Kind::Busy, "r4"},
      {500, R"({"code":"INVALID_REQUEST","request_id":"r5"})", Kind::InvalidRequest, "r5"},
      {400, " \n{\"code\":\"INVALID_REQUEST\"}\t ", Kind::InvalidRequest, std::nullopt},
      // The status decides: no code, an unknown or differently written one, or no object.
      {503, "", Kind::Interrupted, std::nullopt},
      {500, R"({"error":"boom","request_id":"r6"})", Kind::Interrupted, "r6"},
      {429, "slow down", Kind::Busy, std::nullopt},
      {401, R"({"code":"authentication_required"})", Kind::AuthenticationRequired, std::nullopt},
      {403, R"({"code":" ACCOUNT_SUSPENDED"})", Kind::Internal, std::nullopt},
      {403, R"({"code":7,"request_id":"r7"})", Kind::Internal, "r7"},
      {428, R"({"code":"PASSPHRASE_REQUIRED","request_id":"r8"})", Kind::Internal, "r8"},
      {408, R"({"error":"late"})", Kind::Internal, std::nullopt},
      {302, "", Kind::Internal, std::nullopt},
      {599, "\xff\xfe{", Kind::Interrupted, std::nullopt},
      {503, R"(["code","CAPACITY_QUEUED","request_id","r9"])", Kind::Interrupted, std::nullopt},
      {503, R"("{\"code\":\"CAPACITY_QUEUED\"}")", Kind::Interrupted, std::nullopt},
      {503, R"({"code":"CAPACITY_QUEUED"} trailing)", Kind::Interrupted, std::nullopt},
      // A member given twice counts with its last value; the reply stays readable.
      {403, R"({"error":"a","error":"b","code":"ACCOUNT_SUSPENDED","request_id":"r10"})",
       Kind::AccountSuspended, "r10"},
      {500, R"({"code":"SOMETHING","code":"RATE_LIMITED","request_id":"r11","request_id":"r12"})",
       Kind::Busy, "r12"},
      // Request ids: only strings, an empty one included.
      {500, R"({"request_id":null})", Kind::Interrupted, std::nullopt},
      {500, R"({"request_id":12})", Kind::Interrupted, std::nullopt},
      {500, R"({"request_id":""})", Kind::Interrupted, ""},
      // Nested deeper than any reply is read: the status decides.
      {500,
       R"({"code":"INVALID_REQUEST","request_id":"r13","x":)" + std::string(300, '[') +
           std::string(300, ']') + "}",
       Kind::Interrupted, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    const ForwardError e = classify_service_error(static_cast<std::uint16_t>(c.status), c.body);
    EXPECT_EQ(forward_error_kind_name(e.kind), forward_error_kind_name(c.kind));
    EXPECT_EQ(e.request_id, c.request_id);
  }
}

}  // namespace
}  // namespace velmor

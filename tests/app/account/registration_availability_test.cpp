// The availability check against the stand-in, always at the built-in address.
#include "velmor/app/account/registration_availability.hpp"

#include <gtest/gtest.h>

#include "velmor/base/base64.hpp"
#include "velmor/base/client_error.hpp"
#include "velmor/testing/service_stand_in.hpp"

namespace velmor::app {
namespace {

using nlohmann::json;
using testing::StandInReply;

constexpr std::string_view kAvailabilityPath = "/api/v1/auth/availability";

TEST(RegistrationAvailability, SendsAThrowAwayInstallationAndPassesTheReplyOn) {
  testing::ServiceStandIn service;
  // The key z stands before a, while a parsed json object keeps its keys sorted, so a reply parsed
  // into one and written out again would start with "a" and fail the comparison below.
  const std::string reply = R"({"z":1,"a":["two"]})";
  service.set_default("POST", std::string(kAvailabilityPath),
                      StandInReply::text(200, reply, "application/json"));
  // Both rounds pass the same arguments, so an install id or signature that differs between the
  // two requests was made for that call. The address ends in a slash, and the lookup by path below
  // must still find both requests.
  for (int i = 0; i < 2; ++i) {
    auto answer = check_registration_availability("", "Ada Lovelace", service.url() + "/");
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_EQ(*answer, reply) << "members in the service's order";
  }
  auto sent = service.requests_to("POST", kAvailabilityPath);
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& request : sent) {
    const json body = request.json_body();
    // Checked on the raw text, because the parsed body sorts its keys and would hide the order
    // they were sent in. rfind with position 0 matches only at the very start.
    EXPECT_EQ(request.body.rfind("{\"email\":\"\",\"install_id\":\"ins_", 0), 0u) << request.body;
    EXPECT_EQ(body["username"], "Ada Lovelace");
    auto key =
        base64_decode_vec(Base64Form::url_safe, body["install_public_key"].get<std::string>());
    // The span below has a fixed extent of 32 and reads that many bytes, so a failed decode or
    // another length has to stop the test first.
    ASSERT_TRUE(key && key->size() == 32);
    EXPECT_TRUE(testing::proof_verifies(request, std::span<const std::uint8_t, 32>(key->data(), 32),
                                        "unbound"));
    EXPECT_FALSE(request.header("authorization"));
    EXPECT_EQ(request.header("content-type").value_or(""), "application/json");
  }
  EXPECT_NE(sent[0].json_body()["install_id"], sent[1].json_body()["install_id"]);
  EXPECT_NE(sent[0].header("X-Velmor-Proof-Signature"), sent[1].header("X-Velmor-Proof-Signature"));
}

TEST(RegistrationAvailability, FailuresGiveOneText) {
  struct Case {
    const char* name;
    StandInReply reply;
    std::string contains;
  };
  const Case cases[] = {
      // The wait carries up to a fifth more than the header asks: 4 s stays 4 whole seconds.
      {"a refusal keeps its suffixes",
       StandInReply::json(429, {{"error", "slow down"}, {"code", "RATE"}, {"request_id", "r1"}})
           .header("Retry-After", "4"),
       " [code: RATE] [request_id: r1] [retry_after: 4]"},
      {"a reply that is not JSON", StandInReply::text(200, "yes"), "line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ServiceStandIn service;
    service.set_default("POST", std::string(kAvailabilityPath), c.reply);
    auto answer = check_registration_availability("a@b.test", "ada", service.url());
    ASSERT_FALSE(answer.ok());
    EXPECT_NE(answer.error().message().find(c.contains), std::string::npos)
        << answer.error().message();
  }
}

TEST(RegistrationAvailability, ADeeplyNestedReplyIsRefusedBeforeItIsWrittenOut) {
  testing::ServiceStandIn service;
  // One object around 100000 arrays makes 100001 levels against a limit of 256. The brackets
  // balance and the text is valid JSON, which leaves its depth as the ground for refusing it.
  const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  service.set_default("POST", std::string(kAvailabilityPath),
                      StandInReply::text(200, deep, "application/json"));
  auto answer = check_registration_availability("", "Ada Lovelace", service.url());
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message(),
            "invalid JSON in the service's reply: nested deeper than 256 levels");
}

}  // namespace
}  // namespace velmor::app

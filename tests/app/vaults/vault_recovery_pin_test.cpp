// The recovery PIN step before a vault request: verify an existing PIN, set a missing one, and
// send nothing further when the account refuses.
#include <gtest/gtest.h>

#include "fixtures/request_fixture.hpp"
#include "velmor/app/vaults/recovery_pin_step.hpp"

namespace velmor::app {
namespace {

using testing::StandInReply;

constexpr std::string_view kVerify = "/api/v1/auth/passcode/verify";
constexpr std::string_view kSet = "/api/v1/auth/passcode";

class RecoveryPinStepTest : public SignedInTest {
 protected:
  // Replaces the default account reply, which holds for later reads too, unlike a scripted reply,
  // which is used up by one request.
  void serve_me(const nlohmann::json& reply) {
    service.set_default("GET", "/api/v1/me", StandInReply::json(200, reply));
  }
  // Both PIN routes accept by default, so a test that scripts a single failing reply knows the
  // refusal came from it.
  void SetUp() override {
    SignedInTest::SetUp();
    service.set_default("POST", kSet, StandInReply::json(200, {{"ok", true}}));
    service.set_default("POST", kVerify, StandInReply::json(200, {{"valid", true}}));
  }
};

TEST(RecoveryPinForm, FourToTenAsciiDigits) {
  for (const char* good : {"1234", "0000000000", "98765"}) EXPECT_TRUE(is_recovery_pin_form(good));
  // Three and eleven digits, a letter, a space, Arabic-Indic and full-width digits.
  for (const char* bad : {"", "123", "12345678901", "12a4", "1234 ", "\u0661\u0662\u0663\u0664",
                          "\uff11\uff12\uff13\uff14"}) {
    // The length limit alone does not catch every entry: four Arabic-Indic digits take 8 bytes in
    // UTF-8, inside the 4 to 10 range, so they fall only to the check for ASCII digits.
    EXPECT_FALSE(is_recovery_pin_form(bad)) << bad;
  }
}

TEST_F(RecoveryPinStepTest, OnlyTheBooleanTrueMeansTheAccountHasAPin) {
  struct Case {
    const char* name;
    nlohmann::json me;
    bool verifies;
  };
  const Case cases[] = {
      {"true", {{"has_passcode", true}}, true},
      {"false", {{"has_passcode", false}}, false},
      {"missing", {{"id", "usr"}}, false},
      {"a string", {{"has_passcode", "true"}}, false},
      {"a number", {{"has_passcode", 1}}, false},
      {"not an object", nlohmann::json::array({{{"has_passcode", true}}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own service, so its counts start at zero, and the credentials point at
    // that service's address while keeping the key and session id that the proof is checked
    // against.
    testing::ServiceStandIn fresh;
    StoredCredentials here = session.credentials(fresh.url());
    fresh.set_default("GET", "/api/v1/me", StandInReply::json(200, c.me));
    fresh.set_default("POST", kSet, StandInReply::json(200, {{"ok", true}}));
    fresh.set_default("POST", kVerify, StandInReply::json(200, {{"valid", true}}));

    auto done = ensure_recovery_pin(here, "123456");
    ASSERT_TRUE(done.ok()) << done.error().message();
    // Exactly one of the two routes is used. With has_passcode sent as the number 1, for example,
    // verify is called 0 times and set once, the same as when the member is missing.
    EXPECT_EQ(fresh.count("POST", kVerify), c.verifies ? 1u : 0u);
    EXPECT_EQ(fresh.count("POST", kSet), c.verifies ? 0u : 1u);
    auto sent = fresh.requests_to("POST", c.verifies ? kVerify : kSet);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json_body()["passcode"], "123456");
    EXPECT_TRUE(testing::proof_verifies(sent[0], session.installation.public_key, session.sid));
  }
}

// All three replies have HTTP status 200, so the verdict rests on the body: false, a missing
// member and the string "true" each count as a rejection.
TEST_F(RecoveryPinStepTest, AWrongPinIsRefusedWithItsText) {
  serve_me({{"has_passcode", true}});
  for (const nlohmann::json& reply : {nlohmann::json{{"valid", false}}, nlohmann::json{{"ok", 1}},
                                      nlohmann::json{{"valid", "true"}}}) {
    SCOPED_TRACE(reply.dump());
    service.script("POST", kVerify, StandInReply::json(200, reply));
    auto done = ensure_recovery_pin(credentials, "0000");
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().message(), kRecoveryPinRejectedText);
  }
  // Checked after all three rounds: a rejected PIN must not fall through to setting a new one on
  // an account that already has one.
  EXPECT_EQ(service.count("POST", kSet), 0u);
}

TEST_F(RecoveryPinStepTest, AFailedRequestEndsTheStepWithItsText) {
  // The account read fails: no PIN request at all.
  service.script("GET", "/api/v1/me",
                 StandInReply::json(500, {{"error", "account store down"}, {"request_id", "r1"}}));
  auto done = ensure_recovery_pin(credentials, "1234");
  ASSERT_FALSE(done.ok());
  EXPECT_NE(done.error().message().find("account store down"), std::string::npos)
      << done.error().message();
  // This has to be checked here, because the later stages use the same service and do send PIN
  // requests.
  EXPECT_EQ(service.count("POST", kVerify) + service.count("POST", kSet), 0u);

  // The verification is refused.
  serve_me({{"has_passcode", true}});
  service.script("POST", kVerify, StandInReply::json(429, {{"error", "too many PIN attempts"}}));
  done = ensure_recovery_pin(credentials, "1234");
  ASSERT_FALSE(done.ok());
  EXPECT_NE(done.error().message().find("too many PIN attempts"), std::string::npos)
      << done.error().message();

  // Setting the PIN is refused.
  serve_me({{"has_passcode", false}});
  service.script("POST", kSet, StandInReply::json(400, {{"error", "PIN too weak"}}));
  done = ensure_recovery_pin(credentials, "1111");
  ASSERT_FALSE(done.ok());
  EXPECT_NE(done.error().message().find("PIN too weak"), std::string::npos)
      << done.error().message();
}

}  // namespace
}  // namespace velmor::app

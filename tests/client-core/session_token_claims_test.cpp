// Reading the claims of session tokens: the payload's strict base64url and JSON, the claim types,
// and the renewal time three quarters through a token's life.
#include "velmor/core/session/session_token_claims.hpp"

#include <gtest/gtest.h>

#include <string>

#include "velmor/base/base64.hpp"

namespace velmor {
namespace {

std::string token_with_payload(std::string_view json) {
  return "eyJhbGciOiJFZERTQSJ9." + base64_encode_string(Base64Form::url_safe, json) + ".c2ln";
}

std::string error_of(const Result<std::string>& r) {
  return r.ok() ? "ok" : r.error().message();
}

TEST(SessionTokenClaims, ReadsSubjectAndFamilyFromTheMiddlePiece) {
  const std::string token = token_with_payload(R"({"sub":"usr_1","sid":"fam_9","exp":1900})");
  EXPECT_EQ(*token_subject(token), "usr_1");
  EXPECT_EQ(*token_session_family(token), "fam_9");

  // Two pieces: the second is the payload. Pieces after the third are never looked at.
  const std::string payload =
      base64_encode_string(Base64Form::url_safe, std::string_view(R"({"sub":"a","sid":"b"})"));
  EXPECT_EQ(*token_subject("hdr." + payload), "a");
  EXPECT_EQ(*token_session_family("!!." + payload + ".??.!!"), "b");
}

TEST(SessionTokenClaims, MalformedTokensFailAtTheStepThatBreaks) {
  const std::string valid_payload =
      base64_encode_string(Base64Form::url_safe, std::string_view(R"({"sub":"abc"})"));
  const std::string json_array =
      base64_encode_string(Base64Form::url_safe, std::string_view("[1]"));
  struct Case {
    std::string token;
    const char* text;
  };
  const Case cases[] = {
      {"no-dots-at-all", "session token is malformed"},
      {"", "session token is malformed"},
      {"h..s", "session token claims are malformed"},  // empty payload: no bytes
      {"h." + valid_payload + "=.s", "session token payload is malformed"},
      {"h.eyJzdWIiOiJhIn0=.s", "session token payload is malformed"},  // padded
      {"h.+/8.s", "session token payload is malformed"},               // standard alphabet
      {"h.YR.s", "session token payload is malformed"},                // non-zero unused bits
      {token_with_payload(R"({"sub":"a"} x)"), "session token claims are malformed"},
      {token_with_payload(R"({"sub":"a","sub":"b"})"), "session token claims are malformed"},
      {token_with_payload(R"( {"sub":"ok"} )"), "ok"},  // surrounding white space is fine
      {"h." + json_array + ".s", "session token is missing user identity"},
      {token_with_payload(R"("usr")"), "session token is missing user identity"},
      {token_with_payload(R"({"sub":""})"), "session token is missing user identity"},
      {token_with_payload(R"({"sub":42})"), "session token is missing user identity"},
      {token_with_payload(R"({"SUB":"a"})"), "session token is missing user identity"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(token_subject(c.token)), c.text) << c.token;

  EXPECT_EQ(error_of(token_session_family(token_with_payload(R"({"sub":"a"})"))),
            "session token is missing installation family");
  EXPECT_EQ(error_of(token_session_family(token_with_payload(R"({"sid":null})"))),
            "session token is missing installation family");
}

TEST(SessionTokenClaims, RenewalTimeFromExpAndIat) {
  struct Case {
    const char* claims;
    std::optional<std::uint64_t> renewal;
  };
  const Case cases[] = {
      {R"({"iat":1000,"exp":1900})", 1675},  // a quarter of 900 is 225
      {R"({"iat":1000,"exp":1100})", 1040},  // a quarter of 100 is under the 60-second floor
      {R"({"exp":1900})", 1840},
      {R"({"iat":0,"exp":1900})", 1840},     // iat 0 counts as absent
      {R"({"iat":1900,"exp":1900})", 1840},  // iat not before exp
      {R"({"iat":2000,"exp":1900})", 1840},
      {R"({"iat":-5,"exp":1900})", 1840},
      {R"({"iat":"1000","exp":1900})", 1840},
      {R"({"iat":1000.0,"exp":1900})", 1840},
      {R"({"iat":1000,"exp":1200})", 1140},  // lifetime 200: 50 rounds up to the 60 floor
      {R"({"iat":1000,"exp":4600})", 3700},  // lifetime 3600: 900-second margin
      {R"({"exp":59})", std::nullopt},       // margin not less than exp
      {R"({"exp":60})", std::nullopt},
      {R"({"exp":61})", 1},
      {R"({"exp":1.9e3})", std::nullopt},
      {R"({"exp":1900.0})", std::nullopt},
      {R"({"exp":-1900})", std::nullopt},
      {R"({"exp":"1900"})", std::nullopt},
      {R"({"exp":18446744073709551616})", std::nullopt},  // above 2^64 - 1
      {R"({"exp":18446744073709551615})", 18446744073709551555u},
      {R"({"iat":1})", std::nullopt},
      {R"([1900])", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(token_times(token_with_payload(c.claims)), c.renewal) << c.claims;
  }
  EXPECT_EQ(token_times("not-a-token"), std::nullopt);
  EXPECT_EQ(token_times("h.%%%.s"), std::nullopt);
}

TEST(SessionTokenClaims, MarginRoundsHalfAwayFromZero) {
  // Lifetimes 1002 and 1001 give quarters 250.5 and 250.25.
  EXPECT_EQ(renewal_time_for(2002, 1000), 2002u - 251u);
  EXPECT_EQ(renewal_time_for(2001, 1000), 2001u - 250u);
  // 60.5 rounds up to 61, above the floor.
  EXPECT_EQ(renewal_time_for(1242, 1000), 1181u);
  // A lifetime near 2^64 goes through double precision without overflowing.
  EXPECT_EQ(renewal_time_for(UINT64_MAX, 1), UINT64_MAX - (UINT64_MAX / 4 + 1));
}

}  // namespace
}  // namespace velmor

// Whether a reloaded stored session still belongs to the caller's sign-in.
#include "velmor/core/records/same_sign_in.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmor/base/base64.hpp"

namespace velmor {
namespace {

std::string token(std::string_view sid) {
  const std::string claims = R"({"sub":"usr_1","sid":")" + std::string(sid) + R"("})";
  return "h." + base64_encode_string(Base64Form::url_safe, claims) + ".s";
}

StoredCredentials stored(std::string_view gateway, std::string_view install_id,
                         std::string_view access_token) {
  StoredCredentials record;
  record.gateway_url = SecretString(gateway);
  record.install_id = SecretString(install_id);
  record.access_token = SecretString(access_token);
  return record;
}

TEST(SameSignIn, ComparesGatewayInstallIdAndFamily) {
  const auto record = stored("https://h/api", "ins_1", token("fam_a"));
  struct Case {
    const char* gateway;
    const char* install;
    std::string access;
    bool same;
  };
  const Case cases[] = {
      {"https://h/api", "ins_1", token("fam_a"), true},
      {"https://h/api///", "ins_1", token("fam_a"), true},  // trailing slashes ignored
      {"https://H/api", "ins_1", token("fam_a"), false},    // no case folding, no URL parsing
      {"https://h/api/x", "ins_1", token("fam_a"), false},
      {"https://h/api", "ins_2", token("fam_a"), false},
      {"https://h/api", "ins_1", token("fam_b"), false},
      {"https://h/api", "ins_1", "garbage", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_sign_in(record, c.gateway, c.install, c.access), c.same) << c.gateway;
  }
  // Both install ids empty: equal here, so the families decide.
  EXPECT_TRUE(same_sign_in(stored("https://h/", "", token("f")), "https://h", "", token("f")));
  EXPECT_FALSE(same_sign_in(stored("https://h/", "", token("f")), "https://h", "", token("g")));
  // An unreadable stored token is never the same sign-in.
  EXPECT_FALSE(same_sign_in(stored("https://h", "i", "x.y"), "https://h", "i", "x.y"));
}

TEST(SameSignIn, AnyOfSeveralTokens) {
  const auto record = stored("https://h/", "ins_1", token("fam_new"));
  const std::string old_token = token("fam_old"), new_token = token("fam_new");
  const std::vector<std::string_view> both = {old_token, "unreadable", new_token};
  const std::vector<std::string_view> only_old = {old_token};
  EXPECT_TRUE(same_sign_in_any(record, "https://h", "ins_1", both));
  EXPECT_FALSE(same_sign_in_any(record, "https://h", "ins_1", only_old));
  EXPECT_FALSE(same_sign_in_any(record, "https://h", "ins_1", {}));
  EXPECT_FALSE(same_sign_in_any(record, "https://h/x", "ins_1", both));
  // An empty install id never matches, even against an empty stored one.
  EXPECT_FALSE(same_sign_in_any(stored("https://h", "", new_token), "https://h", "", both));
}

}  // namespace
}  // namespace velmor

// Text made valid UTF-8: each ill-formed sequence, taken as its maximal subpart, becomes one
// U+FFFD, and everything else is kept byte for byte.
#include <gtest/gtest.h>

#include "velmor/base/utf8.hpp"

namespace velmor {
namespace {

constexpr const char* kFffd = "\xEF\xBF\xBD";

TEST(ValidUtf8, ReplacesEachMaximalSubpartOnce) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain \xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9 \xF0\x9F\x98\x80"},
      {"", ""},
      {"a\xFF"
       "b",
       std::string("a") + kFffd + "b"},
      // A truncated three-byte sequence is one subpart; the byte that broke it starts anew.
      {"\xE2\x82"
       "c",
       std::string(kFffd) + "c"},
      {"\xE2\x82\xE2\x82\xAC", std::string(kFffd) + "\xE2\x82\xAC"},
      // Surrogates and overlong forms: every byte stands alone.
      {"\xED\xA0\x80", std::string(kFffd) + kFffd + kFffd},
      {"\xC0\xAF", std::string(kFffd) + kFffd},
      {"\xF4\x90\x80\x80", std::string(kFffd) + kFffd + kFffd + kFffd},
      {"end\xF0\x9F\x98", std::string("end") + kFffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_valid_utf8(c.in), c.out) << testing::PrintToString(c.in);
    SecretString secret;
    append_valid_utf8(c.in, secret);
    EXPECT_EQ(secret.view(), c.out);
  }
}

}  // namespace
}  // namespace velmor

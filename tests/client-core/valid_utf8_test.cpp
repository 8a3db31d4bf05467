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
    EXPECT_EQ(to_valid_utf8(c.in), c.out) << ::testing::PrintToString(c.in);
    SecretString secret;
    append_valid_utf8(c.in, secret);
    EXPECT_EQ(secret.view(), c.out);
  }
}

TEST(ValidUtf8, DecodesOnlyWellFormedTextAndEncodesItBack) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF";
  const std::u32string code_points = {U'a', 0xE9, 0x20AC, 0x1F600, 0x10FFFF};
  auto decoded = decode_utf8(text);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, code_points);
  std::string encoded;
  for (char32_t c : code_points) append_utf8(encoded, c);
  EXPECT_EQ(encoded, text);
  EXPECT_EQ(count_scalar_values(text), 5u);
  EXPECT_EQ(decode_utf8(""), std::u32string());

  // Truncated, stray continuation, overlong, surrogate and past U+10FFFF.
  for (std::string bad : {"\xE2\x82", "\x80", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80",
                          "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "ok\xFF"}) {
    EXPECT_FALSE(decode_utf8(bad).has_value()) << ::testing::PrintToString(bad);
  }
}

}  // namespace
}  // namespace velmor

// Lower-casing: A to Z alone, or the root locale's full mapping whatever the process locale says.
#include "velmor/base/text_case.hpp"

#include <gtest/gtest.h>

#include <clocale>

namespace velmor {
namespace {

TEST(TextCase, AsciiLoweringTouchesOnlyAToZ) {
  EXPECT_EQ(ascii_lowercase("Some.One+Tag@Example.TEST"), "some.one+tag@example.test");
  // Other bytes, multi-byte sequences and ill-formed ones included, stay as they are.
  EXPECT_EQ(ascii_lowercase("\xC3\x89"
                            "COLE\xFF"),
            "\xC3\x89"
            "cole\xFF");
}

TEST(TextCase, FullLoweringUsesTheRootLocale) {
  // A Turkish process locale must not turn the capital I into a dotless i.
  const char* previous = std::setlocale(LC_ALL, nullptr);
  const std::string restore = previous != nullptr ? previous : "C";
  std::setlocale(LC_ALL, "tr_TR.UTF-8");
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"Some.One@Example.TEST", "some.one@example.test"},
      {"\xC3\x89"
       "COLE",
       "\xC3\xA9"
       "cole"},  // É
      {"I", "i"},
      // The capital I with dot above lowers to i and a combining dot (two code points).
      {"\xC4\xB0", "i\xCC\x87"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto lowered = full_lowercase(c.in);
    ASSERT_TRUE(lowered.has_value()) << c.in;
    EXPECT_EQ(*lowered, c.out) << c.in;
  }
  std::setlocale(LC_ALL, restore.c_str());
  EXPECT_FALSE(full_lowercase("caf\xC3").has_value());
  EXPECT_FALSE(full_lowercase("\xED\xA0\x80").has_value());
}

}  // namespace
}  // namespace velmor

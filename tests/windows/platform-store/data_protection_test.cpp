// Data protection for the current user through CryptProtectData, with real calls.

#include "velmor/platform/data_protection.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

namespace velmor::platform {
namespace {

constexpr std::array<std::uint8_t, 32> kKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                               12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                               23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

TEST(DataProtection, ABlobOpensToTheBytesItProtects) {
  auto blob = protect_for_current_user(kKey);
  ASSERT_TRUE(blob);
  EXPECT_GT(blob->size(), kKey.size());
  // The key does not appear in the blob.
  const std::string_view haystack(reinterpret_cast<const char*>(blob->data()), blob->size());
  EXPECT_EQ(haystack.find(std::string_view(reinterpret_cast<const char*>(kKey.data()), 32)),
            std::string_view::npos);
  auto plain = unprotect_for_current_user(blob->span());
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->equals(kKey));
}

TEST(DataProtection, AChangedCiphertextOrSignatureAndEveryCutAreRefused) {
  auto blob = protect_for_current_user(kKey);
  ASSERT_TRUE(blob);
  // The blob ends with the encrypted key and the signature over it. (Windows also refuses a
  // changed header, whose fields name the user's master key; Wine reads past most of them.)
  constexpr std::size_t kTail = 64;
  ASSERT_GT(blob->size(), kTail);
  for (std::size_t i = blob->size() - kTail; i < blob->size(); ++i) {
    SecretBytes changed = blob->clone();
    changed[i] ^= 0x01;
    EXPECT_FALSE(unprotect_for_current_user(changed.span())) << "byte " << i;
  }
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, blob->size() / 2, blob->size() - 1}) {
    EXPECT_FALSE(unprotect_for_current_user(blob->span().first(cut))) << "cut to " << cut;
  }
}

TEST(DataProtection, TheOtherSystemsFormIsNoBlobHere) {
  std::vector<std::uint8_t> tagged = {'v', 'l', 'x', 'p', '1', ':'};
  tagged.insert(tagged.end(), kKey.begin(), kKey.end());
  EXPECT_FALSE(unprotect_for_current_user(tagged));
}

}  // namespace
}  // namespace velmor::platform

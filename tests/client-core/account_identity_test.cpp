// The account identity digest: one digest per (normalised gateway, account), however the gateway
// URL is spelled.
#include "velmor/core/net/account_identity.hpp"

#include <gtest/gtest.h>

#include <string>

#include "velmor/core/crypto/sha256.hpp"

namespace velmor {
namespace {

// Pins the account identity digest from three sides: the exact bytes hashed, the gateway spellings
// that count as one, and the order in which bad input is refused. The first test fixes the byte
// format by hashing the same input separately. The second checks the normaliser alone and then
// through the digest, and the third reads the error texts.
TEST(AccountIdentity, DigestIsSha256OfGatewayZeroByteAndAccount) {
  // The zero is added as a char: inside the literal it would end the text there. It keeps the two
  // parts apart, so that a character moved from one to the other changes the input.
  const std::string input = std::string("https://apigateway.velmor.invalid") + '\0' + "usr_42";
  EXPECT_EQ(*account_identity_digest("https://apigateway.velmor.invalid", "usr_42"),
            sha256_hex(input));
}

TEST(AccountIdentity, NormalisedGatewayForms) {
  // A port goes only when it is the scheme's default (443 for https, 80 for http), so 3000 and
  // 8080 stay. In 0x7f.1 the hex part is 127 and the last part fills the three remaining bytes,
  // giving 127.0.0.1.
  const std::pair<const char*, const char*> cases[] = {
      {"https://apigateway.velmor.invalid", "https://apigateway.velmor.invalid"},
      {"HTTPS://APIGATEWAY.Velmor.Invalid/", "https://apigateway.velmor.invalid"},
      {"https://apigateway.velmor.invalid:443///", "https://apigateway.velmor.invalid"},
      {"  https://apigateway.velmor.invalid/\n", "https://apigateway.velmor.invalid"},
      {"https://h/?q=1#frag", "https://h"},
      {"https://h/api/v1/?q#f", "https://h/api/v1"},
      {"https://h/API/a/../b//", "https://h/API/b"},  // the path keeps its case
      {"http://localhost:3000/", "http://localhost:3000"},
      {"http://0x7f.1:8080", "http://127.0.0.1:8080"},
      {"http://[0:0::1]:80/", "http://[::1]"},
      {"https://user:pw@h/", "https://user:pw@h"},
  };
  for (const auto& [input, normalised] : cases) {
    EXPECT_EQ(*normalized_gateway_identity(input), normalised) << input;
  }
  EXPECT_EQ(*account_identity_digest("HTTPS://ApiGateway.Velmor.Invalid:443/?x#y", "u"),
            *account_identity_digest("https://apigateway.velmor.invalid", "u"));
  // Path and scheme belong to the identity, so a change in either gives another account.
  EXPECT_NE(*account_identity_digest("https://h/a", "u"),
            *account_identity_digest("https://h", "u"));
  EXPECT_NE(*account_identity_digest("https://h", "u"), *account_identity_digest("http://h", "u"));
}

TEST(AccountIdentity, FailuresInOrderParseHostAccount) {
  struct Case {
    const char* gateway;
    const char* sub;
    const char* text;
  };
  // Rows with an empty account carry two faults and show which check speaks first. "mailto:x"
  // parses but has no host, so it gets past the URL error and stops at the gateway one.
  const Case cases[] = {
      {"apigateway.velmor.invalid", "u", "relative URL without a base"},
      {"apigateway.velmor.invalid", "", "relative URL without a base"},  // URL error first
      {"http://h:70000/", "u", "invalid port number"},
      {"mailto:someone@example.com", "u", "invalid gateway identity"},
      {"file:///etc/velmor", "u", "invalid gateway identity"},
      {"mailto:x", "", "invalid gateway identity"},  // host before account
      {"https://h", "", "missing account identity"},
  };
  for (const auto& c : cases) {
    auto digest = account_identity_digest(c.gateway, c.sub);
    ASSERT_FALSE(digest.ok()) << c.gateway;
    EXPECT_EQ(digest.error().message(), c.text) << c.gateway;
  }
  // The URL error is wrapped, its text shown as it is.
  auto digest = account_identity_digest("nonsense", "u");
  ASSERT_NE(digest.error().cause(), nullptr);
  EXPECT_EQ(digest.error().cause()->message(), "relative URL without a base");
}

}  // namespace
}  // namespace velmor

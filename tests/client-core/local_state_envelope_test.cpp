// The sealed form of the bridge's routing files: keyed from the switchboard secret, any
// alteration detected, nothing released on a mismatch.
#include "velmor/core/crypto/local_state_envelope.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "velmor/base/text_bytes.hpp"
#include "velmor/core/crypto/sha256.hpp"

namespace velmor {
namespace {

// Different fill values give different secrets, which is how the tests below obtain a wrong one.
std::array<std::uint8_t, 32> secret_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> s;
  s.fill(fill);
  return s;
}

// Turns success and failure into one string, so that a table row or a single comparison can cover
// both.
std::string error_of(const Result<SecretBytes>& r) {
  return r.ok() ? "ok" : r.error().message();
}

TEST(LocalStateEnvelope, SealsAndOpens) {
  const auto secret = secret_of(7);
  const std::string state = R"({"default_vault_id":"vlt_1"})";
  const auto envelope = *seal_local_state(secret, text_bytes(state));
  // The overhead is 41 bytes: one for the version, 24 for the nonce and 16 for the tag. The
  // 28-byte state here gives an envelope of 69 bytes.
  EXPECT_EQ(envelope.size(), kMinLocalStateEnvelopeBytes + state.size());
  EXPECT_EQ(envelope[0], 1);
  auto opened = open_local_state(secret, envelope);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->equals(text_bytes(state)));

  // Same state twice: different nonce and ciphertext, same plaintext.
  const auto again = *seal_local_state(secret, text_bytes(state));
  // Bytes 1 to 24 hold the nonce, and the ciphertext with its tag starts at byte 25. The version
  // byte is left out because it is the same in both envelopes.
  EXPECT_FALSE(std::equal(envelope.begin() + 1, envelope.begin() + 25, again.begin() + 1));
  EXPECT_FALSE(std::equal(envelope.begin() + 25, envelope.end(), again.begin() + 25));
  EXPECT_TRUE(open_local_state(secret, again)->equals(text_bytes(state)));
}

TEST(LocalStateEnvelope, KeyIsHmacOfPrefixAndLabelUnderTheSecret) {
  const auto secret = secret_of(3);
  const auto expected =
      hmac_sha256(secret, std::string_view("velmor-localstate-key-v1:mcp-routing"));
  EXPECT_TRUE(local_state_key(secret, "mcp-routing")->equals(expected));
  // Whitespace around the label is trimmed before the HMAC, so both spellings yield one key.
  EXPECT_TRUE(local_state_key(secret, "  mcp-routing\n")->equals(expected));

  // The envelope's cipher is XChaCha20-Poly1305 under that key, the label as associated data.
  const auto envelope = *seal_local_state(secret, text_bytes("x"));
  unsigned char out[1];
  // Decrypts with libsodium directly, so that sealing and opening cannot agree on a wrong layout
  // unnoticed. The envelope is 42 bytes; less the 25 in front and the 16-byte tag, one byte of
  // plaintext remains, which is all that the output buffer holds. The 11 is the length of the
  // label.
  EXPECT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(
                out, nullptr, nullptr, envelope.data() + 25, envelope.size() - 25,
                reinterpret_cast<const unsigned char*>("mcp-routing"), 11, envelope.data() + 1,
                expected.data()),
            0);
  EXPECT_EQ(out[0], 'x');

  // A label may have up to 64 characters. One made only of spaces is empty after trimming and is
  // refused, as is one with a non-ASCII letter.
  const std::pair<std::string, const char*> labels[] = {
      {std::string(64, 'a'), "ok"},
      {std::string(65, 'a'), "invalid local state label"},
      {"", "invalid local state label"},
      {"   ", "invalid local state label"},
      {"mcp-r\xc3\xb6uting", "invalid local state label"},
  };
  for (const auto& [label, text] : labels) {
    EXPECT_EQ(error_of(local_state_key(secret, label)), text) << label;
  }
}

TEST(LocalStateEnvelope, EmptyStateAndSizeBoundary) {
  const auto secret = secret_of(1);
  const auto empty = *seal_local_state(secret, {});
  ASSERT_EQ(empty.size(), 41u);
  auto opened = open_local_state(secret, empty);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->empty());

  // One byte below the minimum is reported as an unsupported envelope, not as failed
  // authentication, so the size is judged before any decryption.
  const std::vector<std::uint8_t> forty(empty.begin(), empty.end() - 1);
  EXPECT_EQ(error_of(open_local_state(secret, forty)),
            "unsupported local switchboard state envelope");
  EXPECT_EQ(error_of(open_local_state(secret, {})), "unsupported local switchboard state envelope");
}

TEST(LocalStateEnvelope, OtherVersionIsUnsupportedEvenIfItWouldAuthenticate) {
  const auto secret = secret_of(1);
  auto envelope = *seal_local_state(secret, text_bytes("state"));
  // Only the version byte changes, and it is not part of the associated data, so the tag would
  // still match. The explicit version check is what refuses these envelopes.
  for (std::uint8_t version : {0, 2, 255}) {
    envelope[0] = version;
    EXPECT_EQ(error_of(open_local_state(secret, envelope)),
              "unsupported local switchboard state envelope");
  }
}

TEST(LocalStateEnvelope, EveryFlippedBitAndAnotherSecretFailAuthentication) {
  const auto secret = secret_of(9);
  const auto envelope = *seal_local_state(secret, text_bytes("routing state"));
  // Starts at 1 because a changed version byte gives the other error. With 13 bytes of state the
  // envelope has 54 bytes, so 53 of them are tried with eight flips each.
  for (std::size_t i = 1; i < envelope.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      auto altered = envelope;
      altered[i] ^= static_cast<std::uint8_t>(1 << bit);
      EXPECT_EQ(error_of(open_local_state(secret, altered)), "authenticate local switchboard state")
          << "byte " << i << " bit " << bit;
    }
  }
  EXPECT_EQ(error_of(open_local_state(secret_of(10), envelope)),
            "authenticate local switchboard state");
  // The label enters both the key and the associated data, so state sealed under one label does
  // not open under the default one. The last check opens it with the right label, trimmed of its
  // spaces.
  const auto other_label = *seal_local_state(secret, text_bytes("routing state"), "other-state");
  EXPECT_EQ(error_of(open_local_state(secret, other_label)),
            "authenticate local switchboard state");
  EXPECT_TRUE(open_local_state(secret, other_label, " other-state ").ok());
}

}  // namespace
}  // namespace velmor

// Passphrase envelopes sealed to the pinned key and opened with the development service's private
// key the way the service opens them, plus the account auth secret.
#include "velmor/core/crypto/passphrase_envelope.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "velmor/base/base64.hpp"
#include "velmor/base/text_bytes.hpp"
#include "velmor/core/build_keys.hpp"
#include "velmor/core/crypto/account_auth_secret.hpp"
#include "velmor/core/crypto/sha256.hpp"
#include "velmor/testing/envelope_opener.hpp"

namespace velmor {
namespace {

using testing::EnvelopeExpectation;
using testing::open_passphrase_envelope_for_tests;

const std::string kInstall = "ins_" + std::string(64, 'a');

// The creation time is a fixed default, which lets the tests compare that field of the envelope
// with a literal.
PassphraseEnvelopeContext context(std::uint64_t created = 1700000000) {
  return {"usr_1", "vlt_0b4c", kInstall, "POST /api/v1/vault/account-unlock", created};
}
// Must repeat the four texts of context(), because they are bound into the envelope and opening
// fails if one differs. The creation time is absent here since the opener reads it from the
// envelope.
EnvelopeExpectation expectation() {
  return {"usr_1", "vlt_0b4c", kInstall, "POST /api/v1/vault/account-unlock"};
}

// Returns a value, so it cannot use the ASSERT macros, which need a void function. A failed
// sealing is recorded and yields an empty text, and the caller then carries on.
std::string seal(std::string_view secret, const PassphraseEnvelopeContext& ctx = context()) {
  auto sealed = seal_passphrase_envelope(secret, built_in_passphrase_public_key(), ctx);
  EXPECT_TRUE(sealed.ok()) << (sealed.ok() ? "" : core_error_text(sealed.error()));
  return sealed.ok() ? *sealed : std::string();
}

// Gives "ok" or the full error text including its category, so the tests can tell a bad input
// ("validation error") from a bad pinned key ("configuration error").
std::string sealing_error(std::span<const std::uint8_t> secret, std::string_view key,
                          const PassphraseEnvelopeContext& ctx = context()) {
  auto sealed = seal_passphrase_envelope(secret, key, ctx);
  return sealed.ok() ? "ok" : core_error_text(sealed.error());
}
std::string sealing_error(std::string_view secret, std::string_view key,
                          const PassphraseEnvelopeContext& ctx = context()) {
  return sealing_error(text_bytes(secret), key, ctx);
}

// Splits at each dot and keeps empty pieces: "a..b" gives "a", "" and "b". The piece after the
// last dot is added once the loop has ended, so there is always at least one field.
std::vector<std::string> fields_of(const std::string& text) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (auto dot = text.find('.'); dot != std::string::npos; dot = text.find('.', start)) {
    fields.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
  fields.push_back(text.substr(start));
  return fields;
}

TEST(PassphraseEnvelope, RoundTripsThroughTheServiceOpener) {
  const std::string text = seal("correct horse battery staple");
  auto opened = open_passphrase_envelope_for_tests(text, expectation());
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(std::string(opened->secret.data(), opened->secret.data() + opened->secret.size()),
            "correct horse battery staple");
  EXPECT_EQ(opened->created, 1700000000u);

  const auto fields = fields_of(text);
  ASSERT_EQ(fields.size(), 6u);
  EXPECT_EQ(fields[0], "vpe2");
  const auto pinned = base64_decode_vec(Base64Form::url_safe, built_in_passphrase_public_key());
  // The key id is the hash of the decoded key bytes, not of their base64 text.
  EXPECT_EQ(fields[1], "vpk_" + sha256_hex(*pinned));
  EXPECT_EQ(fields[2], "1700000000");
  // The 32-byte ephemeral public key takes 43 characters, and the 24-byte nonce takes 32.
  EXPECT_EQ(fields[3].size(), 43u);
  EXPECT_EQ(fields[4].size(), 32u);

  const auto parsed = PassphraseEnvelope::parse(text);
  ASSERT_TRUE(parsed.ok());
  // Parsing and writing must be exact inverses, since the alteration tests below change a parsed
  // envelope and write it out again.
  EXPECT_EQ(parsed->text(), text);
}

TEST(PassphraseEnvelope, SecretAndContextLengthLimits) {
  // The limit is inclusive: 4096 bytes are sealed and 4097 are refused.
  const std::string at_limit(4096, 's');
  auto opened = open_passphrase_envelope_for_tests(seal(at_limit), expectation());
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->secret.size(), 4096u);
  // A 10-byte secret: ciphertext and tag are 26 bytes.
  EXPECT_EQ(base64_decode_vec(Base64Form::url_safe, fields_of(seal("0123456789"))[5])->size(), 26u);

  const auto key = built_in_passphrase_public_key();
  EXPECT_EQ(sealing_error(std::string(4097, 's'), key),
            "validation error: invalid vault passphrase length");
  EXPECT_EQ(sealing_error("", key), "validation error: invalid vault passphrase length");

  // The context texts have a limit of their own, 1024 characters inclusive, and may not be empty.
  // Each case starts from a new context so that only one field is wrong at a time.
  const std::string long_text(1024, 'x'), too_long(1025, 'x');
  auto ctx = context();
  ctx.label = long_text;
  EXPECT_EQ(sealing_error("s", key, ctx), "ok");
  ctx.label = too_long;
  EXPECT_EQ(sealing_error("s", key, ctx), "validation error: invalid passphrase envelope context");
  ctx = context();
  ctx.vault = "";
  EXPECT_EQ(sealing_error("s", key, ctx), "validation error: invalid passphrase envelope context");
  ctx = context();
  ctx.account = too_long;
  EXPECT_EQ(sealing_error("s", key, ctx), "validation error: invalid passphrase envelope context");
}

TEST(PassphraseEnvelope, PinnedKeyForms) {
  const std::string key(built_in_passphrase_public_key());
  const auto raw = *base64_decode_vec(Base64Form::url_safe, key);
  const std::vector<std::uint8_t> short_key(raw.begin(), raw.end() - 1);
  // Whitespace around the key is tolerated, but the alphabet is strict. Putting "+/" over the
  // first two characters keeps the length at 43, so that row fails on its characters alone. A key
  // of 31 bytes decodes without trouble and is reported for its length instead.
  const std::pair<std::string, const char*> cases[] = {
      {key + "\n", "ok"},
      {"  " + key, "ok"},
      {base64_encode_string(Base64Form::standard, raw),
       "configuration error: invalid pinned passphrase transport public key"},
      {"+/" + key.substr(2), "configuration error: invalid pinned passphrase transport public key"},
      {"", "configuration error: pinned passphrase transport public key must be 32 bytes"},
      {base64_encode_string(Base64Form::url_safe, short_key),
       "configuration error: pinned passphrase transport public key must be 32 bytes"},
      {base64_encode_string(Base64Form::url_safe, std::vector<std::uint8_t>(32, 0)),
       "configuration error: invalid pinned passphrase transport public key"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(sealing_error("s", text), expected) << text;
  EXPECT_EQ(*pinned_passphrase_public_key(), built_in_passphrase_public_key());
}

TEST(PassphraseEnvelope, SmallOrderPinnedKeyIsRefused) {
  // Points of small order on Curve25519 (other than zero): X25519 with any secret gives the
  // all-zero shared secret.
  const char* small_order[] = {
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (const char* hex_key : small_order) {
    // Reads two hex digits at a time, so "e0" becomes the byte 224, until the 64 digits have given
    // 32 bytes.
    std::vector<std::uint8_t> raw;
    for (int i = 0; i < 64; i += 2)
      raw.push_back(std::stoi(std::string(hex_key + i, 2), nullptr, 16));
    // These keys have the right length and alphabet, so the refusal is not one of the
    // configuration errors above but an authentication error.
    EXPECT_EQ(sealing_error("s", base64_encode_string(Base64Form::url_safe, raw)),
              "authentication error: invalid passphrase envelope")
        << hex_key;
  }
}

TEST(PassphraseEnvelope, EachSealingIsFresh) {
  // The first three fields are the format tag, the key id and the creation time, which depend only
  // on the inputs. The other three are the ephemeral key, the nonce and the ciphertext, which must
  // differ even when the same secret is sealed twice.
  const auto a = fields_of(seal("same"));
  const auto b = fields_of(seal("same"));
  EXPECT_EQ(a[0], b[0]);
  EXPECT_EQ(a[1], b[1]);
  EXPECT_EQ(a[2], b[2]);
  EXPECT_NE(a[3], b[3]);
  EXPECT_NE(a[4], b[4]);
  EXPECT_NE(a[5], b[5]);
}

TEST(PassphraseEnvelope, OpeningUnderAnotherContextFails) {
  const std::string text = seal("pass");
  const auto base = expectation();
  // Each copy departs from the right expectation in exactly one field, so each of the four is
  // shown to be bound by itself.
  EnvelopeExpectation other_vault = base, other_label = base, other_account = base,
                      other_install = base;
  other_vault.vault = "vlt_other";
  other_label.label = "POST /api/v1/vaults";
  other_account.account = "usr_2";
  const std::string other_id = "ins_" + std::string(64, 'b');
  other_install.installation = other_id;
  for (const auto& e : {other_vault, other_label, other_account, other_install}) {
    auto opened = open_passphrase_envelope_for_tests(text, e);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), "envelope authentication failed");
  }
  // The created field is bound too.
  auto fields = fields_of(text);
  // The creation time travels in the envelope as readable text, so it is changed there and not in
  // the expectation. The other fields are joined again unaltered, which leaves this one digit as
  // the only reason to fail.
  fields[2] = "1700000001";
  const std::string moved = fields[0] + "." + fields[1] + "." + fields[2] + "." + fields[3] + "." +
                            fields[4] + "." + fields[5];
  EXPECT_FALSE(open_passphrase_envelope_for_tests(moved, base).ok());
}

TEST(PassphraseEnvelope, EveryAlteredByteFails) {
  const std::string text = seal("tamper-evident");
  // A control: the unaltered text opens, so the failures in the loop come from the alterations.
  ASSERT_TRUE(open_passphrase_envelope_for_tests(text, expectation()).ok());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Covers the dots too, which become underscores and so merge two fields. At the end of the
    // 43-character field the last two bits carry no data, so changing 'A' to 'B' there would leave
    // the decoded bytes as they were; that text must be refused all the same.
    std::string altered = text;
    // Swap each character for another of the same alphabet so that the decoders accept it.
    altered[i] = altered[i] == 'A' ? 'B' : altered[i] == '.' ? '_' : 'A';
    if (altered == text) continue;
    EXPECT_FALSE(open_passphrase_envelope_for_tests(altered, expectation()).ok()) << "at " << i;
  }
}

TEST(PassphraseEnvelope, EveryFlippedByteOfKeyNonceOrCiphertextFails) {
  // Works on the decoded bytes and encodes them again, so each altered envelope is well-formed
  // text and the refusal cannot come from the base64 form.
  const auto envelope = *PassphraseEnvelope::parse(seal("tamper-evident"));
  auto expect_fails = [&](const PassphraseEnvelope& altered, const char* what, std::size_t i) {
    EXPECT_FALSE(open_passphrase_envelope_for_tests(altered.text(), expectation()).ok())
        << what << " byte " << i;
  };
  for (std::size_t i = 0; i < envelope.ephemeral_public_key.size(); ++i) {
    auto altered = envelope;
    // The ephemeral key feeds the key agreement and is also part of the associated data, so a
    // flipped bit is detected either way. The same holds for the nonce, which the cipher uses as
    // well.
    altered.ephemeral_public_key[i] ^= 0x01;
    expect_fails(altered, "ephemeral key", i);
  }
  for (std::size_t i = 0; i < envelope.nonce.size(); ++i) {
    auto altered = envelope;
    altered.nonce[i] ^= 0x80;
    expect_fails(altered, "nonce", i);
  }
  for (std::size_t i = 0; i < envelope.ciphertext.size(); ++i) {
    auto altered = envelope;
    altered.ciphertext[i] ^= 0x01;
    expect_fails(altered, "ciphertext", i);
  }
  auto truncated = envelope;
  // With the last byte gone, what remains no longer ends in the right tag.
  truncated.ciphertext.pop_back();
  expect_fails(truncated, "truncated", 0);
}

TEST(PassphraseEnvelope, WrongPrivateKeyFails) {
  // A random private key has another public key and so another key id. The opener reports that
  // mismatch by its own message, not as a failed authentication.
  std::array<std::uint8_t, 32> other{};
  randombytes_buf(other.data(), other.size());
  auto opened = open_passphrase_envelope_for_tests(
      seal("pass"), expectation(), base64_encode_string(Base64Form::url_safe, other));
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "key id does not match the private key");
}

TEST(PassphraseEnvelope, AssociatedDataLayout) {
  std::array<std::uint8_t, 32> eph;
  eph.fill(0xEE);
  std::array<std::uint8_t, 24> nonce;
  nonce.fill(0x99);
  // The texts have lengths 1, 2, 3 and 1, and the bytes of the number are all different, so a
  // swapped field or a reversed byte order would show up in the comparison.
  const PassphraseEnvelopeContext ctx{"a", "vv", "iii", "L", 0x0102030405060708ull};
  auto aad = passphrase_envelope_aad(ctx, "vpk_k", eph, nonce);
  ASSERT_TRUE(aad.ok());

  std::vector<std::uint8_t> expected;
  auto put = [&](std::string_view s) { expected.insert(expected.end(), s.begin(), s.end()); };
  // Writes a four-byte big-endian length, so 32 becomes 0, 0, 0, 32. It takes a single byte and
  // therefore serves only lengths below 256, which is enough here.
  auto len = [&](std::uint8_t n) { expected.insert(expected.end(), {0, 0, 0, n}); };
  put("velmor-passphrase-envelope-ad-v2");
  expected.push_back(0);
  // The length in front of each text keeps the boundaries unambiguous: "a" then "vv" cannot
  // produce the same bytes as "av" then "v". With the 32-character prefix and its zero byte, the
  // whole layout comes to 149 bytes.
  len(1), put("a"), len(2), put("vv"), len(3), put("iii"), len(1), put("L");
  len(4), put("vpe2"), len(5), put("vpk_k");
  // The creation time goes in as eight bytes, highest first, with its own length in front like the
  // other fields.
  len(8), expected.insert(expected.end(), {1, 2, 3, 4, 5, 6, 7, 8});
  len(32), expected.insert(expected.end(), eph.begin(), eph.end());
  len(24), expected.insert(expected.end(), nonce.begin(), nonce.end());
  EXPECT_EQ(*aad, expected);
}

TEST(AccountAuthSecret, NormalisesTheAddressButNotThePassword) {
  const auto base = derive_account_auth_secret("user@example.com", "Secret pw");
  EXPECT_EQ(base.size(), 68u);
  EXPECT_EQ(base.view().substr(0, 4), "va1_");
  // The zero bytes are appended one at a time, because a std::string built from a literal would
  // end at the first of them. They separate the parts, so characters cannot move between address
  // and password without changing the hash.
  std::string input = "velmor-account-authsecret-v1";
  input += '\0';
  input += "user@example.com";
  input += '\0';
  input += "Secret pw";
  EXPECT_EQ(base.view().substr(4), sha256_hex(input));

  // The address is trimmed and lower-cased before hashing, so these spellings lead to one secret.
  // The password is taken byte for byte: another case or a trailing space gives a different one.
  EXPECT_EQ(derive_account_auth_secret("  USER@Example.COM \t", "Secret pw"), base.view());
  EXPECT_NE(derive_account_auth_secret("user@example.com", "secret pw").view(), base.view());
  EXPECT_NE(derive_account_auth_secret("user@example.com", "Secret pw ").view(), base.view());
  // Only ASCII letters fold: a non-ASCII capital stays as it is.
  EXPECT_NE(derive_account_auth_secret("\xc3\x89@x", "p").view(),
            derive_account_auth_secret("\xc3\xa9@x", "p").view());
}

}  // namespace
}  // namespace velmor

// Known-answer and strictness tests of the primitives every record, proof and frame stands on.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "velmor/base/base64.hpp"
#include "velmor/base/hex.hpp"
#include "velmor/base/json_string.hpp"
#include "velmor/base/random.hpp"
#include "velmor/base/secret.hpp"
#include "velmor/base/strict_json.hpp"
#include "velmor/core/crypto/hkdf.hpp"
#include "velmor/core/crypto/sha256.hpp"

namespace velmor {
namespace {

std::vector<std::uint8_t> unhex(std::string_view h) {
  return *hex_decode(h);
}

TEST(Sha256, KnownAnswers) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HmacSha256, MatchesRfc4231AndIncrementalForm) {
  // RFC 4231 test case 2 uses a 4-byte key; the 32-byte API pads with zeros exactly as HMAC does.
  std::array<std::uint8_t, 32> key{};
  std::memcpy(key.data(), "Jefe", 4);
  const auto mac = hmac_sha256(key, std::string_view("what do ya want for nothing?"));
  EXPECT_EQ(hex_lower(mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

  HmacSha256 inc(key);
  inc.update("what do ya ").update("want for nothing?");
  EXPECT_EQ(inc.finish(), mac);
  // A restarted object proves the next message under the same key, whether or not the last one
  // was finished.
  inc.restart().update("what do ya want for nothing?");
  EXPECT_EQ(inc.finish(), mac);
  inc.update("left unfinished").restart().update("what do ya want for nothing?");
  EXPECT_EQ(inc.finish(), mac);

  std::array<std::uint8_t, 32> zero{};
  HmacSha256 empty(zero);
  EXPECT_EQ(empty.finish(), hmac_sha256(zero, std::string_view()));
}

TEST(Hkdf, MatchesRfc5869Case1) {
  const auto ikm = unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  const auto salt = unhex("000102030405060708090a0b0c");
  const auto info = unhex("f0f1f2f3f4f5f6f7f8f9");
  const SecretBytes okm = hkdf_sha256(ikm, salt, info, 42);
  EXPECT_EQ(hex_lower(okm.span()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(Base64, FormsAreStrict) {
  const std::vector<std::uint8_t> bytes = {0xfb, 0xff};
  EXPECT_EQ(base64_encode_string(Base64Form::standard, bytes), "+/8=");
  EXPECT_EQ(base64_encode_string(Base64Form::url_safe, bytes), "-_8");
  EXPECT_EQ(base64_encode_string(Base64Form::standard_no_padding, bytes), "+/8");

  struct Case {
    Base64Form form;
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {Base64Form::standard, "+/8=", true},  {Base64Form::standard, "+/8", false},
      {Base64Form::standard, "+/9=", false},  // non-zero unused bits
      {Base64Form::standard, "-_8=", false}, {Base64Form::url_safe, "-_8", true},
      {Base64Form::url_safe, "-_8=", false}, {Base64Form::url_safe, "+/8", false},
      {Base64Form::url_safe, "-_8 ", false}, {Base64Form::standard_no_padding, "+/8", true},
      {Base64Form::standard, "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_decode_vec(c.form, c.text).has_value(), c.valid) << c.text;
  }
  EXPECT_EQ(*base64_decode_vec(Base64Form::url_safe, "-_8"), bytes);
}

TEST(Random, UuidHasVersionAndVariant) {
  const std::string u = random_uuid_v4();
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
  EXPECT_NE(random_uuid_v4(), u);
}

TEST(Secret, MoveLeavesNoCopyBehind) {
  SecretString a("short");
  const char* inline_buf = a.data();
  SecretString b(std::move(a));
  EXPECT_EQ(b.view(), "short");
  // The moved-from object's short buffer was wiped.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(inline_buf[i], '\0');
  SecretBytes k = random_secret(32);
  SecretBytes c = k.clone();
  EXPECT_TRUE(c.equals(k.span()));
}

// Every text comes back unchanged through a JSON reader, and the literal is exactly the one a
// peer expects byte for byte (the body's bytes are signed).
TEST(JsonString, WritesALiteralThatReadsBackAsTheText) {
  const struct {
    std::string text;
    std::string literal;
  } cases[] = {
      {"", R"("")"},
      {"plain token.part-1_2", R"("plain token.part-1_2")"},
      {"quote \" and back\\slash", R"("quote \" and back\\slash")"},
      {std::string("nul\0tab\tline\n\x1f", 14), R"("nul\u0000tab\tline\n\u001f")"},
      {"caf\xc3\xa9 \xe2\x9c\x93 /", "\"caf\xc3\xa9 \xe2\x9c\x93 /\""},
  };
  for (const auto& c : cases) {
    SecretString out("x");
    append_json_string(out, c.text);
    EXPECT_EQ(out.view(), "x" + c.literal);
    EXPECT_EQ(nlohmann::json::parse(c.literal).get<std::string>(), c.text) << c.literal;
  }
}

TEST(StrictJson, RejectsDuplicatesAndTrailingBytesWithoutQuotingInput) {
  EXPECT_TRUE(parse_strict_json(R"({"a":1,"b":{"a":2}})", "read").ok());
  struct Case {
    std::string_view text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"a":1,"a":2})", "read: duplicate member in JSON object"},
      // A NUL byte is no end of the text: what follows it is still trailing input.
      {std::string_view("3\0 x", 4), "read: invalid JSON at byte 2"},
      {std::string_view("{\"a\":1}\0{\"a\":2}", 15), "read: invalid JSON at byte 8"},
      {R"({"a":{"x":1,"x":1}})", "read: duplicate member in JSON object"},
      {R"({"token":"secret"} x)", "read: invalid JSON at byte 20"},
      {R"({"token":"secret)", "read: invalid JSON at byte 17"},
      {"", "read: invalid JSON at byte 1"},
      {"\xEF\xBB\xBF{\"a\":1}", "read: invalid JSON at byte 1"},  // a byte order mark
  };
  for (const auto& c : cases) {
    auto r = parse_strict_json(c.text, "read");
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
    EXPECT_TRUE(r.error().holds(ErrorSource::json));
    auto secret = parse_strict_secret_json(c.text, "read");
    ASSERT_FALSE(secret.ok()) << c.text;
    EXPECT_EQ(secret.error().message(), c.message) << c.text;
  }
  // At most 256 arrays and objects inside each other, as the wiped-memory reader takes them.
  EXPECT_TRUE(parse_strict_json(std::string(256, '[') + std::string(256, ']'), "read").ok());
  for (std::size_t depth : {257u, 100000u}) {
    auto deep = parse_strict_json(std::string(depth, '[') + std::string(depth, ']'), "read");
    ASSERT_FALSE(deep.ok()) << depth;
    EXPECT_EQ(deep.error().message(), "read: JSON nested too deeply") << depth;
  }
  auto s = parse_strict_secret_json(R"({"access_token":"abc","n":[1,2]})", "read");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)["access_token"].get_ref<const SecretStdString&>(), "abc");
  EXPECT_FALSE(parse_strict_secret_json(R"({"a":1,"a":1})", "read").ok());
  EXPECT_FALSE(parse_strict_secret_json("\xEF\xBB\xBF{}", "read").ok());
}

}  // namespace
}  // namespace velmor

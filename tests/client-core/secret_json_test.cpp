// The strict reader and the writer for JSON that carries secrets, held against the general JSON
// library: the same values read, the same text written, and the same failures.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "velmor/base/json_member_texts.hpp"
#include "velmor/base/json_string.hpp"
#include "velmor/base/strict_json.hpp"

namespace velmor {
namespace {

// The secret tree as the general library's tree, to compare values.
nlohmann::json plain(const SecretJson& v) {
  // The value goes through dump() and back through the general parser, so every comparison built
  // on this covers the writer as well as the reader. If dump() gave text that is not valid JSON,
  // parse would throw rather than compare unequal.
  return nlohmann::json::parse(v.dump());
}

TEST(SecretJsonReader, ReadsWhatTheGeneralReaderReads) {
  const char* documents[] = {
      R"({"access_token":"abc","n":[1,2]})",
      R"( {"a" : [ true , false , null ] , "b" : {} , "c" : [] } )",
      R"("esc \" \\ \/ \b \f \n \r \t \u0041 \u00e9 \u20ac \ud83d\ude00")",
      R"(["ü", "€", "😀"])",
      R"([0, -0, 1, -1, 18446744073709551615, -9223372036854775808, 18446744073709551616])",
      R"([1.5, -2.25e3, 1E-2, 0.0, 1e308])",
      // Too small for a double: zero, as the general reader has it; a subnormal stays.
      R"([1E-400, -1e-246744073709551616, 0.0000000000000000000001e-400, 1e-310])",
      R"({"nested":{"deeper":{"deepest":[[[["x"]]]]}}})",
      "\"\"",
      "7",
  };
  for (const char* text : documents) {
    auto mine = parse_strict_secret_json(text, "read");
    ASSERT_TRUE(mine.ok()) << text << ": " << mine.error().message();
    // Trees are compared, not text, so the spacing of the input and the way it spells its escapes
    // do not matter.
    EXPECT_EQ(plain(*mine), nlohmann::json::parse(text)) << text;
  }
  // Integer kinds as the record readers expect them: non-negative unsigned, negative signed.
  auto numbers = parse_strict_secret_json("[5,-5,1.0]", "read");
  ASSERT_TRUE(numbers.ok());
  // The spelling decides the kind: 1.0 is a float although its value is whole, and -5 must be an
  // integer that is not unsigned, which is why the second check asks for both.
  EXPECT_TRUE((*numbers)[0].is_number_unsigned());
  EXPECT_TRUE((*numbers)[1].is_number_integer() && !(*numbers)[1].is_number_unsigned());
  EXPECT_TRUE((*numbers)[2].is_number_float());
}

TEST(SecretJsonReader, RefusesWhatIsNotOneStrictDocument) {
  struct Case {
    std::string text;
    const char* message;
  };
  // Positions count bytes from 1. In the third case the object fills bytes 1 to 18 and a space is
  // byte 19, so the stray x is byte 20. Text that ends early is reported one past its end: 16
  // bytes give 17, and empty input gives 1. A number out of range and ill-formed UTF-8 are
  // reported where they begin, as with 1e400 at byte 2.
  const Case cases[] = {
      {R"({"a":1,"a":2})", "read: duplicate member in JSON object"},
      {R"({"a":{"x":1,"x":1}})", "read: duplicate member in JSON object"},
      {R"({"token":"secret"} x)", "read: invalid JSON at byte 20"},
      {R"({"token":"secret)", "read: invalid JSON at byte 17"},
      {"", "read: invalid JSON at byte 1"},
      {"[1,]", "read: invalid JSON at byte 4"},
      {"{\"a\":1,}", "read: invalid JSON at byte 8"},
      {"[01]", "read: invalid JSON at byte 3"},
      {"[1.]", "read: invalid JSON at byte 4"},
      {"[-]", "read: invalid JSON at byte 3"},
      {"[1e400]", "read: invalid JSON at byte 2"},
      {"tru", "read: invalid JSON at byte 4"},
      {"\"a\tb\"", "read: invalid JSON at byte 3"},
      {"\"\\x\"", "read: invalid JSON at byte 4"},
      {"\"\\u12G4\"", "read: invalid JSON at byte 4"},
      {"\"\\udc00\"", "read: invalid JSON at byte 8"},
      {"\"\\ud800x\"", "read: invalid JSON at byte 8"},
      {"\"\xff\"", "read: invalid JSON at byte 2"},
      {"\"\xc3\"", "read: invalid JSON at byte 2"},
      {"\"\xed\xa0\x80\"", "read: invalid JSON at byte 2"},
      {std::string(257, '['), "read: JSON nested too deeply at byte 257"},
  };
  for (const auto& c : cases) {
    auto r = parse_strict_secret_json(c.text, "read");
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
    EXPECT_TRUE(r.error().holds(ErrorSource::json));
  }
  // 256 open arrays are accepted, which together with the refused 257 above pins the depth limit
  // from both sides.
  EXPECT_TRUE(parse_strict_secret_json(std::string(256, '[') + std::string(256, ']'), "read"));
}

TEST(SecretJsonReader, InPlaceOfTheGeneralReaderARepeatedMemberKeepsItsLastValue) {
  for (const char* text : {R"({"a":1,"a":{"x":1,"x":"last"},"b":[{"c":1,"c":2}]})",
                           R"({"kind":"invoke","args":{"p":"one"},"args":{"p":"two"}})"}) {
    auto mine = parse_secret_json(text, "read");
    ASSERT_TRUE(mine.ok()) << text << ": " << mine.error().message();
    EXPECT_EQ(plain(*mine), nlohmann::json::parse(text)) << text;
  }
  // Allowing repeated members does not loosen the grammar: these 11 bytes stop where a value must
  // follow, so the error is at byte 12.
  auto broken = parse_secret_json(R"({"a":1,"a":)", "read");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message(), "read: invalid JSON at byte 12");
}

TEST(JsonObjectMemberTexts, GivesEachMemberWithTheExactTextOfItsValue) {
  auto members = json_object_member_texts(
      R"( { "a" : [1, {"x":2,"x":3}] , "b":"t\"x" ,"a":null,"c":{} } )", "split");
  ASSERT_TRUE(members.ok()) << members.error().message();
  // Both "a" members count, so the result is a list in source order and not a map. The check is
  // fatal because the loop below indexes four entries.
  ASSERT_EQ(members->size(), 4u);
  const std::pair<const char*, const char*> expected[] = {
      {"a", R"([1, {"x":2,"x":3}])"}, {"b", R"("t\"x")"}, {"a", "null"}, {"c", "{}"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*members)[i].name, expected[i].first);
    EXPECT_EQ((*members)[i].value, expected[i].second);
  }
  EXPECT_TRUE(json_object_member_texts("{}", "split")->empty());

  // A valid array is refused with the same text as broken JSON, because the top level has to be an
  // object. The trailing comma inside a member's array shows that values are checked and not just
  // skipped over.
  for (const char* bad : {"[1]", "{\"a\":}", "{\"a\":1} x", "{\"a\":[1,]}", ""}) {
    auto refused = json_object_member_texts(bad, "split");
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error().message().rfind("split: invalid JSON at byte ", 0), 0u) << bad;
  }
}

TEST(SecretJsonWriter, WritesWhatTheGeneralWriterWrites) {
  const std::string texts[] = {
      "plain",
      "",
      "quote \" backslash \\ slash /",
      std::string("controls \b \f \n \r \t \x01 \x1f \x7f") + std::string(1, '\0'),
      "ü € 😀",
      "bad \xff byte",
      "cut \xc3",
      "cut mid \xe2\x82 then",
      "surrogate \xed\xa0\x80 form",
      "overlong \xc0\xaf",
      "\xf4\x90\x80\x80 above U+10FFFF",
  };
  for (const auto& text : texts) {
    SecretString mine;
    append_json_string(mine, text);
    // The -1 keeps the text on one line, false leaves non-ASCII characters as UTF-8, and replace
    // writes U+FFFD for ill-formed bytes, where the default handler would throw.
    const std::string general =
        nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    EXPECT_EQ(std::string(mine.view()), general);
  }
  // Members come out in the order given: sorting by name would put refresh_request_id first.
  EXPECT_EQ(secret_json_object({{"refresh_token", "t\"1"}, {"refresh_request_id", "r"}}).view(),
            R"({"refresh_token":"t\"1","refresh_request_id":"r"})");
}

}  // namespace
}  // namespace velmor

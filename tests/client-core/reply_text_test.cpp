// A reply body as text: its charset decoded into UTF-8, undecodable bytes replaced.

#include "velmor/core/net/reply_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmor {
namespace {

TEST(ReplyText, DecodesTheNamedCharsetAndReplacesWhatCannotBeDecoded) {
  struct Case {
    const char* name;
    // No value means that the reply had no such header, which is different from a header without a
    // charset.
    std::optional<std::string> content_type;
    std::string body;
    std::string text;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // The number of replacements follows the UTF-8 structure. C0 can never start a character and A0
  // cannot follow ED, so each byte there is replaced alone; E2 82 is a valid beginning cut short
  // and gives a single one. The UTF-16 body states its length of 4 because it contains NUL bytes.
  const Case cases[] = {
      {"utf-8 without charset", "application/json", "{\"a\":\"caf\xC3\xA9\"}",
       "{\"a\":\"caf\xC3\xA9\"}"},
      {"no content type", std::nullopt, "plain", "plain"},
      {"latin-1", "text/plain; charset=ISO-8859-1", "caf\xE9", "caf\xC3\xA9"},
      {"quoted, upper-case parameter", "text/plain;CHARSET=\"iso-8859-1\"", "\xE9t\xE9",
       "\xC3\xA9t\xC3\xA9"},
      {"windows-1252", "text/plain; charset=windows-1252", "\x80", "\xE2\x82\xAC"},
      {"utf-16le", "application/json; charset=UTF-16LE", std::string("{\0}\0", 4), "{}"},
      {"invalid utf-8", "application/json",
       "a\xFF"
       "b",
       "a" + fffd + "b"},
      {"invalid utf-8, charset named", "application/json; charset=utf-8", "\xC0\xAF", fffd + fffd},
      {"surrogate", "application/json", "\xED\xA0\x80", fffd + fffd + fffd},
      {"cut at the end", "application/json", "ok\xE2\x82", "ok" + fffd},
      {"unknown charset reads as utf-8", "text/plain; charset=x-no-such-thing", "caf\xC3\xA9",
       "caf\xC3\xA9"},
      {"unknown charset, invalid bytes", "text/plain; charset=x-no-such-thing", "\xE9", fffd},
      {"empty", "application/json", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> type;
    // The view points into the case's own string, which outlives the call.
    if (c.content_type) type = *c.content_type;
    EXPECT_EQ(decode_reply_text(type, c.body).view(), c.text);
  }
}

TEST(ReplyText, ReadsTheCharsetParameterOnly) {
  EXPECT_EQ(content_type_charset("text/html; charset=UTF-8"), "UTF-8");
  // The name matches in any case, other parameters are skipped, and spaces and quotes are removed;
  // the value keeps its case.
  EXPECT_EQ(content_type_charset("text/html ; q=1 ; Charset = \"latin1\" "), "latin1");
  EXPECT_EQ(content_type_charset("text/html"), std::nullopt);
  // Text before the first semicolon is the media type, so a charset= there does not count.
  EXPECT_EQ(content_type_charset("text/charset=utf-8"), std::nullopt);
}

}  // namespace
}  // namespace velmor

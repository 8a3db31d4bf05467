// Reading the page's legalAcceptance argument.
#include "velmor/app/account/legal_acceptance.hpp"

#include <gtest/gtest.h>

namespace velmor::app {
namespace {

// Checks how the legalAcceptance argument is read from parsed JSON. A row ends in one of three
// ways: an error, success without a value for absent or null, or success with the three fields
// filled. The text passes through the strict parser first and the reader second, as two separate
// steps, and the last test covers input that stops at the parser.
TEST(LegalAcceptanceReading, Table) {
  struct Case {
    const char* name;
    const char* json;  // nullptr: absent
    bool ok;
    bool present;
    const char* version;
    bool accepted;
    bool adult;
  };
  const Case cases[] = {
      {"absent", nullptr, true, false, "", false, false},
      {"null", "null", true, false, "", false, false},
      {"an object, other members ignored",
       R"({"adult_attested":true,"terms_version":"2026-10-08","terms_accepted":true,"x":1})", true,
       true, "2026-10-08", true, true},
      {"an array in field order", R"(["2026-10-08",true,false])", true, true, "2026-10-08", true,
       false},
      {"another version is read (the action refuses it)",
       R"({"terms_version":"2025-01-01","terms_accepted":false,"adult_attested":true})", true, true,
       "2025-01-01", false, true},
      {"a missing key", R"({"terms_version":"2026-10-08","terms_accepted":true})", false, false, "",
       false, false},
      {"a flag of the wrong type",
       R"({"terms_version":"2026-10-08","terms_accepted":"yes","adult_attested":true})", false,
       false, "", false, false},
      {"an array of two", R"(["2026-10-08",true])", false, false, "", false, false},
      {"an array of four", R"(["2026-10-08",true,true,true])", false, false, "", false, false},
      {"a text", R"("2026-10-08")", false, false, "", false, false},
      {"an empty object", "{}", false, false, "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SecretJson> value;
    // The optional stays empty for the absent row, so the reader gets a null pointer; the "null"
    // row instead gives it a pointer to a JSON null. Both must read as no acceptance.
    if (c.json != nullptr) {
      auto parsed = parse_strict_secret_json(c.json, "read arguments");
      // Rows that expect a refusal are still valid JSON, so the refusal comes from the reader and
      // not from the parser.
      ASSERT_TRUE(parsed.ok());
      value = std::move(*parsed);
    }
    auto read = read_legal_acceptance(value ? &*value : nullptr);
    ASSERT_EQ(read.ok(), c.ok);
    // A refused row ends here, because the result holds no value to look at; the next two checks
    // guard the optional inside it in the same way.
    if (!read.ok()) continue;
    ASSERT_EQ(read->has_value(), c.present);
    if (!c.present) continue;
    EXPECT_EQ((*read)->terms_version.view(), c.version);
    EXPECT_EQ((*read)->terms_accepted, c.accepted);
    EXPECT_EQ((*read)->adult_attested, c.adult);
  }
}

TEST(LegalAcceptanceReading, ARepeatedKeyNeverReachesTheReader) {
  // terms_accepted is given twice with the same value, true. The parser refuses it all the same,
  // so the repetition counts and not a conflict between the values.
  auto parsed = parse_strict_secret_json(
      R"({"legalAcceptance":{"terms_version":"2026-10-08","terms_accepted":true,)"
      R"("terms_accepted":true,"adult_attested":true}})",
      "read arguments");
  EXPECT_FALSE(parsed.ok());
}

}  // namespace
}  // namespace velmor::app

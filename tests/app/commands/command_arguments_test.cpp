// Reading secret arguments from the text a call was parsed from: a key given twice, which the
// parsed tree drops without a trace, is the argument error of the member that holds it.
#include "velmor/app/commands/command_arguments.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace velmor::app {
namespace {

// Secret arguments are read in two ways: with the source text of the call at hand, where a
// repeated key can be seen, and from the parsed tree alone. Each table row parses one text, hands
// both forms to CommandArguments and expects either the value or an error naming the key. The
// second test does the same for optional secrets, maps and whole records, where a repeat inside a
// member is charged to that member. The last test leaves the text out and reads the same kinds of
// value from the tree.
constexpr const char* kCommand = "client_register";

// Repeated, absent and wrongly typed members all give this one message, so a caller learns which
// argument was refused but not why.
std::string error_for(const char* key) {
  return std::string("invalid argument \"") + key + "\" for command " + kCommand;
}

TEST(StrictCommandArguments, SecretMembersAreReadFromTheText) {
  struct Case {
    const char* name;
    const char* text;
    const char* member;    // where the arguments sit in the text ("" for the text itself)
    const char* key;       // read with secret_text
    const char* expected;  // the value, or nullptr for the argument error
  };
  const Case cases[] = {
      {"plain", R"({"passphrase":"pw","email":"a@b"})", "", "passphrase", "pw"},
      {"escapes decoded", R"({"passphrase":"p\u00e9\"w"})", "", "passphrase", "p\xc3\xa9\"w"},
      {"the member given twice", R"({"passphrase":"one","passphrase":"two"})", "", "passphrase",
       nullptr},
      {"a repeat elsewhere does not concern this member",
       R"({"passphrase":"pw","username":"a","username":"b"})", "", "passphrase", "pw"},
      {"absent", R"({"email":"a@b"})", "", "passphrase", nullptr},
      {"not a text", R"({"passphrase":7})", "", "passphrase", nullptr},
      {"in the page's message", R"({"cmd":"x","args":{"passphrase":"pw"}})", "args", "passphrase",
       "pw"},
      {"the page's args given twice",
       R"({"cmd":"x","args":{"passphrase":"a"},"args":{"passphrase":"b"}})", "args", "passphrase",
       nullptr},
      {"repeated inside the page's args",
       R"({"cmd":"x","args":{"passphrase":"a","passphrase":"b"}})", "args", "passphrase", nullptr},
      {"the page's args absent", R"({"cmd":"x"})", "args", "passphrase", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tree the dispatcher also gets; it agrees with the text except where keys repeat.
    nlohmann::json whole = nlohmann::json::parse(c.text);
    // An empty member name selects the whole document. For a named member that is absent, the
    // default is an empty object, so the row fails when the key is read and not while the tree is
    // being prepared.
    const SecretJson arguments(*c.member ? whole.value(c.member, nlohmann::json::object()) : whole);
    const ArgumentText text{SecretString(std::string_view(c.text)), c.member};
    // The address of the text is passed, so the text and the tree are named locals that live as
    // long as the reader.
    CommandArguments read(kCommand, arguments, &text);
    auto value = read.secret_text(c.key);
    if (c.expected == nullptr) {
      ASSERT_FALSE(value.ok());
      EXPECT_EQ(value.error(), error_for(c.key));
    } else {
      ASSERT_TRUE(value.ok()) << value.error();
      EXPECT_EQ(value->view(), c.expected);
    }
  }
}

TEST(StrictCommandArguments, OptionalAndMapSecretsAndRecordsRefuseRepeats) {
  // The two terms_accepted entries hold the same value on purpose: a repeat is refused even when
  // both copies agree.
  const char* text = R"({"pin":null,"passphrases":{"v1":"a","v1":"b"},)"
                     R"("legalAcceptance":{"terms_version":"2026-10-08","terms_accepted":true,)"
                     R"("terms_accepted":true,"adult_attested":true},"other":{"x":1}})";
  const SecretJson arguments(nlohmann::json::parse(text));
  const ArgumentText source{SecretString(std::string_view(text)), ""};
  CommandArguments read(kCommand, arguments, &source);

  auto pin = read.secret_text_or_null("pin");
  ASSERT_TRUE(pin.ok());
  // A null and a missing key both succeed with an empty optional; neither is an argument error.
  EXPECT_FALSE(pin->has_value());
  EXPECT_FALSE(read.secret_text_or_null("absent")->has_value());
  // The key given twice is v1, but the error names passphrases, the argument that was asked for.
  EXPECT_EQ(read.secret_text_map("passphrases").error(), error_for("passphrases"));
  EXPECT_EQ(read.strict_member("legalAcceptance").error(), error_for("legalAcceptance"));
  // Repeats in the neighbouring members do not spoil this one, which has none of its own.
  auto other = read.strict_member("other");
  ASSERT_TRUE(other.ok());
  // The first star opens the result and the second the optional inside it, as a missing member is
  // a success without a value.
  EXPECT_EQ((**other)["x"], 1);
  EXPECT_FALSE(read.strict_member("missing")->has_value());
}

TEST(StrictCommandArguments, ACallWithoutItsTextReadsTheTree) {
  const SecretJson arguments = {{"passphrase", "pw"},
                                {"legalAcceptance", {{"terms_version", "v"}}}};
  CommandArguments read(kCommand, arguments);
  EXPECT_EQ(read.secret_text("passphrase")->view(), "pw");
  auto acceptance = read.strict_member("legalAcceptance");
  ASSERT_TRUE(acceptance.ok());
  // Strings in this tree are of type SecretStdString, so the reference has to be taken as that
  // type and not as std::string.
  EXPECT_EQ((**acceptance)["terms_version"].get_ref<const SecretStdString&>(), "v");
}

}  // namespace
}  // namespace velmor::app

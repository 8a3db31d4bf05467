// The vault and message lists are read strictly: a single malformed element fails the whole
// list with the reader's message, and the alternative forms the service may send are accepted.
#include "velmor/app/status/service_lists.hpp"

#include <gtest/gtest.h>

namespace velmor::app {
namespace {

using nlohmann::json;

// Holds only the five keys a vault must have, so a test that adds nothing sees the defaults for
// locked, locked_reason and has_capsule. Extra keys replace or add, and a null is stored as null;
// a test that needs a missing key calls erase() on the result.
json vault(json extra = json::object()) {
  json v = {{"id", "vlt_a"},
            {"user_vault_id", "primary"},
            {"name", "Main"},
            {"active", true},
            {"status", "ready"}};
  for (auto& [k, val] : extra.items()) v[k] = val;
  return v;
}

// Leaves out thread_id, the one key a message may lack, and otherwise works like vault().
json message(json extra = json::object()) {
  json m = {{"id", "m1"},           {"title", "T"},
            {"body", "B"},          {"severity", "info"},
            {"sender", "svc"},      {"popup", true},
            {"require_ack", false}, {"acked", false},
            {"read", true},         {"created_at", "2024-05-01T10:00:00Z"}};
  for (auto& [k, val] : extra.items()) m[k] = val;
  return m;
}

// The first element carries an unknown key with a nested object, which must be skipped whole
// without disturbing the fields around it. The second gives its name only as display_name. An
// empty array is a valid list with no vaults.
TEST(VaultList, ReadsObjectsWithDefaultsAliasAndSkippedKeys) {
  json alias = vault();
  alias.erase("name");
  alias["display_name"] = "Shown";
  const json reply =
      json::array({vault({{"server_revoked", {{"nested", 1}}}}), alias,
                   vault({{"locked", true}, {"locked_reason", "why"}, {"has_capsule", true}})});
  auto list = read_vault_list(reply);
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0],
            (ClientVaultSummary{"vlt_a", "primary", "Main", true, "ready", false, "", false}));
  EXPECT_EQ((*list)[1].name, "Shown");
  EXPECT_EQ((*list)[2],
            (ClientVaultSummary{"vlt_a", "primary", "Main", true, "ready", true, "why", true}));
  EXPECT_TRUE(read_vault_list(json::array())->empty());
}

// An element may also be an array of values in field order. The first five are required; the last
// three fall back to false, "" and false, as the first row shows by stopping after "s".
TEST(VaultList, ReadsThePositionalFormWithOptionalTail) {
  auto list = read_vault_list(
      json::parse(R"([["vlt_a","p","N",false,"s"],["vlt_b","q","M",true,"t",true,"r",true]])"));
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_EQ((*list)[0], (ClientVaultSummary{"vlt_a", "p", "N", false, "s", false, "", false}));
  EXPECT_EQ((*list)[1], (ClientVaultSummary{"vlt_b", "q", "M", true, "t", true, "r", true}));
}

// A bad element is not dropped from the list, because a partial list would look complete to the
// caller.
TEST(VaultList, OneBadElementFailsTheWholeListWithTheReadersText) {
  json without_status = vault();
  without_status.erase("status");
  json hundred = json::array();
  for (int i = 0; i < 100; ++i) hundred.push_back(vault());
  // Puts the fault at index 57, with good vaults before and after it, so neither those already
  // read nor those still to come may rescue the list.
  hundred[57]["active"] = "yes";

  // The rows separate cases that look alike. The key locked_reason may be absent but not null, and
  // display_name beside name counts as a duplicate of name. A positional element with 4 values is
  // reported against the full 8 although 5 would do, and one with 9 is refused instead of having
  // its extra value ignored.
  const struct {
    const char* name;
    json reply;
    std::string error;
  } cases[] = {
      {"object instead of array", json{{"vaults", json::array({vault()})}},
       "invalid type: map, expected a sequence"},
      {"missing status", json::array({vault(), without_status}), "missing field `status`"},
      {"name and display_name", json::array({vault({{"display_name", "X"}})}),
       "duplicate field `name`"},
      {"null locked_reason", json::array({vault({{"locked_reason", nullptr}})}),
       "invalid type: null, expected a string"},
      {"number for id", json::array({vault({{"id", 7}})}),
       "invalid type: integer, expected a string"},
      {"string for a flag among a hundred", hundred, "invalid type: string, expected a boolean"},
      {"element of the wrong type", json::array({"vlt_a"}),
       "invalid type: string, expected struct ClientVaultSummary"},
      {"positional too short", json::parse(R"([["a","b","c",true]])"),
       "invalid length 4, expected struct ClientVaultSummary with 8 elements"},
      {"positional too long", json::parse(R"([["a","b","c",true,"s",false,"",false,1]])"),
       "invalid length 9, expected fewer elements in array"},
      {"positional wrong type", json::parse(R"([["a","b","c","true","s"]])"),
       "invalid type: string, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto list = read_vault_list(c.reply);
    // Stops before error() is called on a list that was read successfully.
    ASSERT_FALSE(list.ok()) << c.name;
    EXPECT_EQ(list.error().message(), c.error) << c.name;
  }
}

// An absent thread_id and a null one both end as an empty optional, so later code has one case to
// handle. The created_at text is kept as sent.
TEST(MessageList, ThreadMayBeAbsentOrNullAndUnknownKeysAreSkipped) {
  const json reply = json::array({message(), message({{"thread_id", nullptr}}),
                                  message({{"thread_id", "t1"}, {"extra", {1, 2}}})});
  auto list = read_user_messages(reply);
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_EQ((*list)[0].thread_id, std::nullopt);
  EXPECT_EQ((*list)[1].thread_id, std::nullopt);
  EXPECT_EQ((*list)[2].thread_id, "t1");
  EXPECT_EQ((*list)[2].created_at, "2024-05-01T10:00:00Z");

  // The positional form of a message has eleven values, with the thread in second place.
  auto positional =
      read_user_messages(json::parse(R"([["m","t","T","B","s","x",true,true,false,false,"c"]])"));
  ASSERT_TRUE(positional.ok()) << positional.error().message();
  EXPECT_EQ((*positional)[0],
            (ClientUserMessage{"m", "t", "T", "B", "s", "x", true, true, false, false, "c"}));
}

// Positional messages have no optional tail: 10 values are too few and 12 too many. Both of those
// rows carry null as the thread, which is allowed, so only the length can be at fault. A null
// reply is an error too and does not count as an empty list.
TEST(MessageList, RejectsMissingAndMistypedFields) {
  json without_popup = message();
  without_popup.erase("popup");
  const struct {
    json reply;
    std::string error;
  } cases[] = {
      {json::array({without_popup}), "missing field `popup`"},
      {json::array({message({{"read", "true"}})}), "invalid type: string, expected a boolean"},
      {json::array({message({{"thread_id", 5}})}), "invalid type: integer, expected a string"},
      {json::array({message({{"created_at", 1.5}})}),
       "invalid type: floating point, expected a string"},
      {json::array({42}), "invalid type: integer, expected struct ClientUserMessage"},
      {json::parse(R"([["m",null,"T","B","s","x",true,true,false,false]])"),
       "invalid length 10, expected struct ClientUserMessage with 11 elements"},
      {json::parse(R"([["m",null,"T","B","s","x",true,true,false,false,"c",0]])"),
       "invalid length 12, expected fewer elements in array"},
      {json(nullptr), "invalid type: null, expected a sequence"},
  };
  // The reply is printed with each failure because these rows have no name of their own.
  for (const auto& c : cases) {
    auto list = read_user_messages(c.reply);
    ASSERT_FALSE(list.ok()) << c.reply.dump();
    EXPECT_EQ(list.error().message(), c.error) << c.reply.dump();
  }
}

}  // namespace
}  // namespace velmor::app

// The routing state's JSON form, its strict reader, its normalisation and the vault id forms it
// relies on.
#include "velmor/core/routing/routing_state.hpp"

#include <gtest/gtest.h>

#include "velmor/base/unicode_whitespace.hpp"
#include "velmor/core/routing/vault_id.hpp"

namespace velmor {
namespace {

// Pins the text forms that stored routing data depends on: which vault ids parse and compare
// equal, the exact JSON of a state, what its reader refuses, and how a loaded state is repaired.
// Vault ids come first because normalisation drops open ids that do not parse and replaces the
// default only with one that does. The tests work on values in memory, with no files, sign-in or
// lock, so they can run in any order. White-space trimming is covered at the end.
constexpr const char* kVaultA = "vlt_0b9c2a4e-5f6d-4c3b-9a8e-7d6c5b4a3f21";
constexpr const char* kVaultB = "vlt_1c8d3b5f-6e7a-4d2c-8b9f-6e5d4c3b2a10";
constexpr const char* kVaultC = "vlt_2d7e4c6a-7f8b-4e1d-9c0a-5f4e3d2c1b09";

TEST(VaultId, AcceptsEveryStandardUuidFormAndRefusesTheRest) {
  const char* good[] = {
      "vlt_0b9c2a4e-5f6d-4c3b-9a8e-7d6c5b4a3f21", "vlt_0B9C2A4E-5F6D-4C3B-9A8E-7D6C5B4A3F21",
      "vlt_0b9c2a4e5f6d4c3b9a8e7d6c5b4a3f21", "vlt_{0b9c2a4e-5f6d-4c3b-9a8e-7d6c5b4a3f21}",
      "vlt_urn:uuid:0b9c2a4e-5f6d-4c3b-9a8e-7d6c5b4a3f21"};
  for (const char* id : good) {
    auto uuid = parse_vault_id(id);
    ASSERT_TRUE(uuid.ok()) << id << ": " << uuid.error().message();
    // Checking the first and last byte catches a parser that reverses or shifts the bytes, which a
    // bare success would not show.
    EXPECT_EQ((*uuid)[0], 0x0b);
    EXPECT_EQ((*uuid)[15], 0x21);
  }
  // The prefix is case-sensitive, although the hex digits after it are not.
  EXPECT_EQ(parse_vault_id("VLT_0b9c2a4e-5f6d-4c3b-9a8e-7d6c5b4a3f21").error().message(),
            "expected id prefix 'vlt_'");
  EXPECT_EQ(parse_vault_id("primary").error().message(), "expected id prefix 'vlt_'");
  // In order: no digits, one digit short, a non-hex letter, a hyphen one place too far right at
  // the correct total length, round instead of curly brackets, and a space after the prefix.
  for (const char* bad :
       {"vlt_", "vlt_0b9c2a4e-5f6d-4c3b-9a8e-7d6c5b4a3f2",
        "vlt_0b9c2a4e-5f6d-4c3b-9a8e-7d6c5b4a3f2g", "vlt_0b9c2a4e5-f6d-4c3b-9a8e-7d6c5b4a3f21",
        "vlt_(0b9c2a4e-5f6d-4c3b-9a8e-7d6c5b4a3f21)",
        "vlt_ 0b9c2a4e-5f6d-4c3b-9a8e-7d6c5b4a3f21"}) {
    auto uuid = parse_vault_id(bad);
    ASSERT_FALSE(uuid.ok()) << bad;
    EXPECT_EQ(uuid.error().message().rfind("invalid id: ", 0), 0u) << uuid.error().message();
  }
}

TEST(VaultIds, OneVaultInEveryTextFormButUnparsedTextsOnlyEqualThemselves) {
  EXPECT_TRUE(same_vault_id("vlt_0b9c2a4e-5f6d-4c3b-9a8e-7d6c5b4a3f21",
                            "vlt_0B9C2A4E5F6D4C3B9A8E7D6C5B4A3F21"));
  EXPECT_FALSE(same_vault_id("vlt_0b9c2a4e-5f6d-4c3b-9a8e-7d6c5b4a3f21",
                             "vlt_0b9c2a4e-5f6d-4c3b-9a8e-7d6c5b4a3f22"));
  // Texts that do not parse are compared exactly, case included, so "primary" equals itself but
  // not "Primary".
  EXPECT_TRUE(same_vault_id("primary", "primary"));
  EXPECT_FALSE(same_vault_id("primary", "Primary"));
  EXPECT_FALSE(same_vault_id("primary", "vlt_0b9c2a4e-5f6d-4c3b-9a8e-7d6c5b4a3f21"));
}

TEST(VaultIds, EverySpellingOfOneVaultHasOneCanonicalForm) {
  for (const char* id :
       {"vlt_0b9c2a4e-5f6d-4c3b-9a8e-7d6c5b4a3f21", "vlt_0B9C2A4E5F6D4C3B9A8E7D6C5B4A3F21",
        "vlt_{0b9c2a4e-5f6d-4c3b-9a8e-7d6c5b4a3f21}",
        "vlt_urn:uuid:0b9c2a4e-5f6d-4c3b-9a8e-7d6c5b4a3f21"}) {
    SCOPED_TRACE(id);
    auto canonical = canonical_vault_id(id);
    ASSERT_TRUE(canonical.ok());
    // The canonical form is the prefix and 32 lower-case hex digits without hyphens. Text that
    // does not parse has none and gives an error.
    EXPECT_EQ(*canonical, "vlt_0b9c2a4e5f6d4c3b9a8e7d6c5b4a3f21");
  }
  EXPECT_FALSE(canonical_vault_id("vlt_not-a-uuid").ok());
}

TEST(RoutingStateJson, RoundTripsCompactlyInDeclarationOrder) {
  RoutingState state;
  state.default_vault_id = kVaultA;
  state.active_vault_ids = {kVaultA, kVaultB};
  // The count is 2^64 - 1, the largest unsigned 64-bit value, which would not survive a detour
  // through a double or a signed integer. The quotes in the display name test escaping.
  state.app_bindings = {{"route_x", "Claude \"Desk\"", "claude", "1.0", kVaultB, 10, 20,
                         18446744073709551615ull, "tools/call", true}};
  state.force_primary = true;
  const std::string text = routing_state_to_json(state);
  // Compared byte for byte, so reordering, renaming or adding a member, or any added white space,
  // breaks this test even where the reader would still accept the text.
  EXPECT_EQ(text, std::string(R"({"default_vault_id":")") + kVaultA + R"(","active_vault_ids":[")" +
                      kVaultA + R"(",")" + kVaultB +
                      R"("],"app_bindings":[{"app_id":"route_x","display_name":"Claude \"Desk\"",)"
                      R"("client_name":"claude","client_version":"1.0","assigned_vault_id":")" +
                      kVaultB +
                      R"(","first_seen_unix":10,"last_seen_unix":20,)"
                      R"("request_count":18446744073709551615,"last_method":"tools/call",)"
                      R"("pinned":true}],"force_primary":true})");
  auto back = routing_state_from_json(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, state);
}

TEST(RoutingStateJson, ReaderIsStrict) {
  // Leaves out pinned, which is optional. The cases below change copies of this text, so each
  // fails for the one altered member.
  const std::string binding =
      R"({"app_id":"route_x","display_name":"d","client_name":"c","client_version":"v",)"
      R"("assigned_vault_id":"","first_seen_unix":1,"last_seen_unix":2,"request_count":3,)"
      R"("last_method":"m"})";
  // Optional members default to false and unknown members are skipped.
  auto lenient =
      routing_state_from_json(R"({"default_vault_id":"","active_vault_ids":[],"app_bindings":[)" +
                              binding + R"(],"extra":{"x":[1]}} )");
  ASSERT_TRUE(lenient.ok()) << lenient.error().message();
  EXPECT_FALSE(lenient->force_primary);
  EXPECT_FALSE(lenient->app_bindings[0].pinned);

  // The replaced lengths, 17 and 19, cover the quoted name, the colon and the one-digit value.
  // They must be adjusted if the sample text changes. Negative and fractional numbers are refused,
  // not rounded or wrapped.
  const struct {
    std::string text;
    std::string fragment;  // part of the expected error text
  } cases[] = {
      {R"({"default_vault_id":"","active_vault_ids":[]})", "missing field `app_bindings`"},
      {R"({"default_vault_id":"","default_vault_id":"","active_vault_ids":[],"app_bindings":[]})",
       "duplicate"},
      {R"({"default_vault_id":"","active_vault_ids":[],"app_bindings":[]} x)", "parse local MCP"},
      {R"({"default_vault_id":"","active_vault_ids":[],"app_bindings":[)" +
           std::string(binding).replace(binding.find("\"request_count\":3"), 17,
                                        "\"request_count\":-3") +
           "]}",
       "`request_count`"},
      {R"({"default_vault_id":"","active_vault_ids":[],"app_bindings":[)" +
           std::string(binding).replace(binding.find("\"first_seen_unix\":1"), 19,
                                        "\"first_seen_unix\":1.5") +
           "]}",
       "`first_seen_unix`"},
      {R"({"default_vault_id":"","active_vault_ids":[],"app_bindings":[{"app_id":"r"}]})",
       "missing field `display_name`"},
      {R"({"default_vault_id":"","active_vault_ids":[1],"app_bindings":[]})", "`active_vault_ids`"},
      {R"([])", "expected a JSON object"},
  };
  for (const auto& c : cases) {
    auto parsed = routing_state_from_json(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    // Only a fragment is compared, enough to show which member or rule caused the refusal.
    EXPECT_NE(parsed.error().message().find(c.fragment), std::string::npos)
        << c.text << " -> " << parsed.error().message();
  }
}

TEST(RoutingStateNormalization, RepairsTheStateForTheAccountVault) {
  AppBinding legacy;
  legacy.app_id = std::string(kLegacyRouteId);
  AppBinding kept;
  kept.app_id = "route_keep";

  // The default is added to the open list in two cases only: when no valid open id is left, or
  // when force is on. In the first case kA becomes the default but the list stays {kB, kC}; in the
  // force case {kC, kB} becomes {kA, kC, kB}, with the others keeping their order.
  const struct {
    const char* name;
    RoutingState in;
    std::string account_vault;
    RoutingState out;
  } cases[] = {
      {"account vault replaces another default",
       {kVaultB, {kVaultB, kVaultC}, {legacy, kept}, false},
       kVaultA,
       {kVaultA, {kVaultB, kVaultC}, {kept}, false}},
      {"invalid account vault keeps a valid default",
       {kVaultB, {kVaultC}, {}, false},
       "primary",
       {kVaultB, {kVaultC}, {}, false}},
      {"invalid account vault and invalid default",
       {"junk", {"junk"}, {}, false},
       "",
       {"", {}, {}, false}},
      {"invalid open ids only reopen the default",
       {kVaultA, {"x", "vlt_nope"}, {}, false},
       kVaultA,
       {kVaultA, {kVaultA}, {}, false}},
      {"force puts the default first",
       {kVaultA, {kVaultC, kVaultB}, {}, true},
       kVaultA,
       {kVaultA, {kVaultA, kVaultC, kVaultB}, {}, true}},
      {"duplicates are left alone",
       {kVaultA, {kVaultB, kVaultB}, {}, false},
       kVaultA,
       {kVaultA, {kVaultB, kVaultB}, {}, false}},
  };
  for (const auto& c : cases) {
    RoutingState state = c.in;
    // Works in place, so the input is copied first. Duplicates survive this step, so code that
    // reads a loaded state cannot count on distinct open ids.
    normalize_routing_state(state, c.account_vault);
    EXPECT_EQ(state, c.out) << c.name;
  }
  EXPECT_EQ(default_routing_state(kVaultA), (RoutingState{kVaultA, {kVaultA}, {}, false}));
  // With no valid vault at all there is no default to reopen, so normalising leaves the empty
  // state unchanged.
  RoutingState empty_default = default_routing_state("not-a-vault");
  normalize_routing_state(empty_default, "not-a-vault");
  EXPECT_EQ(empty_default, (RoutingState{"", {}, {}, false}));
}

TEST(UnicodeWhitespace, TrimsEveryWhiteSpaceCharacterAtBothEnds) {
  // Only the ends are trimmed; the space between x and y stays.
  EXPECT_EQ(trim_unicode_whitespace(" \t\n\v\f\r x y \r\n"), "x y");
  // These white-space characters take two or three bytes in UTF-8, so trimming has to remove whole
  // characters from either end.
  EXPECT_EQ(trim_unicode_whitespace("\u00a0\u2003\u3000x\u2028\u0085"), "x");
  EXPECT_EQ(trim_unicode_whitespace("\u200bx"), "\u200bx");  // zero-width space is not white space
  EXPECT_EQ(trim_unicode_whitespace("  "), "");
  // Bytes that are not well-formed UTF-8 stop the trimming and are kept. The final \xe3 is also
  // the first byte of U+3000, but without the rest it does not count as white space.
  EXPECT_EQ(trim_unicode_whitespace("\xff x \xe3"), "\xff x \xe3");
}

}  // namespace
}  // namespace velmor

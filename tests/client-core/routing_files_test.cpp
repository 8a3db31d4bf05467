// The routing state's sealed per-account file, its migration from the older files, route ids and
// request routing, on real files in a temporary HOME with a stored sign-in.
#include "velmor/core/routing/routing_files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

#include "velmor/base/hex.hpp"
#include "velmor/base/text_bytes.hpp"
#include "velmor/core/crypto/local_state_envelope.hpp"
#include "velmor/core/crypto/sha256.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/core/routing/request_routing.hpp"
#include "velmor/core/routing/route_id.hpp"
#include "velmor/core/routing/vault_id.hpp"
#include "velmor/platform/credential_store.hpp"
#include "velmor/testing/memory_credential_store.hpp"
#include "velmor/testing/temp_home.hpp"
#include "velmor/testing/test_session.hpp"

namespace velmor {
namespace {

namespace fs = std::filesystem;

// Drives the routing-state operations end to end and compares both the returned state and the
// bytes left on disk. The fixture stores a sign-in, whose account selects the file, and supplies
// the 32-byte secret that seals it, so a test changes account with sign_in and key with
// fixed_secret. State goes in through save, raw file writes or the operations themselves, and
// comes back through load, which also normalises it. Direct loads and saves need the held routing
// lock as an argument; the vault and routing operations are called without one. The tests of id
// form, display names and lock poisoning use no fixture.
constexpr const char* kA = "vlt_0b9c2a4e-5f6d-4c3b-9a8e-7d6c5b4a3f21";
constexpr const char* kB = "vlt_1c8d3b5f-6e7a-4d2c-8b9f-6e5d4c3b2a10";
constexpr const char* kC = "vlt_2d7e4c6a-7f8b-4e1d-9c0a-5f4e3d2c1b09";
constexpr const char* kRoutingGateway = "https://gw.example";

// Builds a repeatable 32-byte secret of consecutive values: fill 1 gives bytes 1 to 32, fill 9
// gives 9 to 40. Two different small fills differ at each position, so another fill stands for
// another device secret.
SwitchboardSecretSource fixed_secret(std::uint8_t fill) {
  return [fill]() -> Result<SecretBytes> {
    SecretBytes s(32);
    for (std::size_t i = 0; i < 32; ++i) s[i] = static_cast<std::uint8_t>(fill + i);
    return s;
  };
}

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates the parent folders first, because a test may plant an older file before any operation
// has made the program folder. The temporary stream closes at the end of the statement, so the
// bytes are on disk before the next read.
void write_bytes(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Produces the bytes of a sealed file without going through save_routing_state, so a test can
// plant an older file or one sealed under a foreign secret. The results are dereferenced
// unchecked, so the source must succeed.
std::string seal(const SwitchboardSecretSource& source, const RoutingState& state) {
  auto secret = source();
  const std::string text = routing_state_to_json(state);
  auto sealed =
      seal_local_state(std::span<const std::uint8_t, 32>(secret->data(), 32), text_bytes(text));
  return std::string(sealed->begin(), sealed->end());
}

// Leaves the timestamps, request count and pinned flag at their defaults, so a binding built here
// compares equal to one that was saved and loaded without being routed.
AppBinding binding(std::string app_id, std::string vault) {
  AppBinding b;
  b.app_id = std::move(app_id);
  b.display_name = "App";
  b.client_name = "app";
  b.client_version = "1";
  b.assigned_vault_id = std::move(vault);
  b.last_method = "initialize";
  return b;
}

// A request payload as the bridge hands it on: parsed once, a discarded value when it is not JSON.
nlohmann::json payload_of(std::string_view s) {
  return nlohmann::json::parse(s, nullptr, /*allow_exceptions=*/false);
}

class RoutingFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { sign_in("usr_routing"); }

  // Replaces the stored sign-in with one for another subject. The stored vault id stays kA for
  // each account, so differences seen after a switch come from the account and not from its vault.
  void sign_in(std::string sub) {
    session.sub = std::move(sub);
    auto creds = session.credentials(kRoutingGateway);
    creds.vault_id = SecretString(kA);
    ASSERT_TRUE(save_stored_credentials(creds).ok());
  }

  // The path follows whichever sign-in is stored at the moment of the call, so a test that
  // switches accounts must keep the earlier path in a variable.
  fs::path account_file() {
    auto p = account_routing_path();
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : fs::path();
  }

  // Holds the lock only until it returns, and yields the normalised state rather than the raw file
  // contents. On failure it records the error and returns an empty state, so the caller's
  // comparison still runs.
  RoutingState load(std::string_view vault = kA) {
    auto held = lock_routing_state();
    auto state = load_routing_state(*held, vault, secret);
    EXPECT_TRUE(state.ok()) << state.error().message();
    return state.ok() ? *state : RoutingState{};
  }

  // The assertion returns from this helper only; the calling test goes on after a failed save.
  void save(const RoutingState& state) {
    auto held = lock_routing_state();
    auto saved = save_routing_state(*held, state, secret);
    ASSERT_TRUE(saved.ok()) << saved.error().message();
  }

  testing::TempHome home;
  std::shared_ptr<testing::MemoryCredentialStore> store =
      std::make_shared<testing::MemoryCredentialStore>();
  // Must be declared after store, since members are initialised in declaration order and this one
  // takes the store. Both exist before SetUp runs, so the first sign-in already lands in the
  // in-memory store.
  platform::ScopedCredentialStoreOverride store_override{store};
  testing::TestSession session;
  SwitchboardSecretSource secret = fixed_secret(1);
};

TEST_F(RoutingFilesTest, SignedOutEveryOperationSaysSignInFirst) {
  ASSERT_TRUE(mark_signed_out().ok());
  auto held = lock_routing_state();
  EXPECT_EQ(load_routing_state(*held, kA, secret).error().message(), "Sign in first");
  EXPECT_EQ(save_routing_state(*held, RoutingState{}, secret).error().message(), "Sign in first");
  EXPECT_EQ(provider_route_id("claude", secret).error().message(), "Sign in first");
  // Neither the refused load nor the refused save may fall back to the older file that is not tied
  // to an account.
  EXPECT_FALSE(fs::exists(home.program_dir() / kLegacySealedRoutingFileName));
}

TEST_F(RoutingFilesTest, MissingFileLoadsTheDefaultAndWritesNothing) {
  EXPECT_EQ(load(), (RoutingState{kA, {kA}, {}, false}));
  // A vault id that does not parse gives an empty default and nothing open, rather than a state
  // holding an unusable id.
  EXPECT_EQ(load("not-a-vault"), (RoutingState{"", {}, {}, false}));
  EXPECT_FALSE(fs::exists(account_file()));
  // rfind with position 0 can only match at the very start, so a result of 0 means the name has
  // this prefix.
  EXPECT_EQ(account_file().filename().string().rfind("client_routing.account.", 0), 0u);
}

TEST_F(RoutingFilesTest, SealedFileRoundTripsAndRefusesAnotherSecretOrDamage) {
  // The default is kB although the account vault is kA, and one binding has the legacy id, so the
  // load below has two things to repair.
  RoutingState state{
      kB, {kA, kB}, {binding("route_keep_me_01", kB), binding("route_legacy", kA)}, false};
  save(state);
  const std::string on_disk = read_bytes(account_file());
  ASSERT_GE(on_disk.size(), 41u);
  EXPECT_EQ(on_disk[0], 1);
  EXPECT_EQ(on_disk.find("route_keep_me_01"), std::string::npos);  // sealed, not plain

  // Loading normalises: the account vault becomes the default, the legacy binding goes.
  EXPECT_EQ(load(), (RoutingState{kA, {kA, kB}, {binding("route_keep_me_01", kB)}, false}));

  {
    // This hold ends with its block, before the next block takes the lock again.
    auto held = lock_routing_state();
    EXPECT_EQ(load_routing_state(*held, kA, fixed_secret(9)).error().message(),
              "authenticate local switchboard state");
  }
  // Cuts the file to 40 bytes, one below the minimum asserted above. The leading byte is still 1,
  // so it is the length that gets refused, and with a different message than a wrong secret.
  write_bytes(account_file(), on_disk.substr(0, 40));
  {
    auto held = lock_routing_state();
    EXPECT_EQ(load_routing_state(*held, kA, secret).error().message(),
              "unsupported local switchboard state envelope");
  }
  // A broken file is an error everywhere, never silently replaced by defaults.
  EXPECT_FALSE(set_active_vaults(kA, {kA}, false, secret).ok());
  EXPECT_EQ(read_bytes(account_file()), on_disk.substr(0, 40));
}

TEST_F(RoutingFilesTest, EachAccountHasItsOwnFile) {
  save(RoutingState{kA, {kA}, {binding("route_first_acct1", kA)}, false});
  const fs::path first = account_file();
  sign_in("usr_other");
  EXPECT_NE(account_file(), first);
  // The first account's file holds one binding, so an empty list here shows that the second
  // account did not read it.
  EXPECT_TRUE(load().app_bindings.empty());
}

TEST_F(RoutingFilesTest, EnsureMigratesTheSealedOlderFileAndLeavesOlderFilesAlone) {
  // With kA and kB owned, this state loses its default kC, the open entries kC and "junk", and the
  // binding on kC. What remains is kB open and one binding on kB.
  const RoutingState legacy{kC,
                            {kB, kC, "junk"},
                            {binding("route_on_owned_b1", kB), binding("route_on_gone_c1", kC)},
                            true};
  const fs::path v2 = home.program_dir() / kLegacySealedRoutingFileName;
  const fs::path plain = home.program_dir() / kLegacyPlainRoutingFileName;
  const std::string v2_bytes = seal(secret, legacy);
  write_bytes(v2, v2_bytes);
  // The plain file is valid and holds a different binding. That binding is missing from the
  // migrated state, which shows that the sealed file wins and the two are not merged.
  write_bytes(plain, routing_state_to_json(
                         RoutingState{kA, {kA}, {binding("route_plain_0001", kA)}, false}));

  ASSERT_TRUE(ensure_routing_file(kA, {kA, kB}, secret).ok());
  // Bindings and open vaults outside the owned list go; the account vault is the default and,
  // with force_primary kept, first in the open list.
  EXPECT_EQ(load(), (RoutingState{kA, {kA, kB}, {binding("route_on_owned_b1", kB)}, true}));
  EXPECT_EQ(read_bytes(v2), v2_bytes);
  EXPECT_TRUE(fs::exists(plain));

  // An existing account file is left as it is.
  const std::string account_bytes = read_bytes(account_file());
  // Other arguments on purpose: were the file migrated again with nothing owned, the binding on kB
  // would go and the bytes would change.
  ASSERT_TRUE(ensure_routing_file(kB, {}, secret).ok());
  EXPECT_EQ(read_bytes(account_file()), account_bytes);
}

TEST_F(RoutingFilesTest, EnsureFailsOnABrokenSealedOlderFileWithoutTryingThePlainOne) {
  // Sealed under fill 7 while the fixture reads with fill 1, so authentication fails. The plain
  // file next to it is readable, so a fallback would have made the call succeed.
  write_bytes(home.program_dir() / kLegacySealedRoutingFileName,
              seal(fixed_secret(7), RoutingState{}));
  write_bytes(home.program_dir() / kLegacyPlainRoutingFileName,
              routing_state_to_json(RoutingState{}));
  auto ensured = ensure_routing_file(kA, {kA}, secret);
  ASSERT_FALSE(ensured.ok());
  EXPECT_EQ(ensured.error().message(), "authenticate local switchboard state");
  EXPECT_FALSE(fs::exists(account_file()));
}

TEST_F(RoutingFilesTest, EnsureReadsThePlainOlderFileOrStartsFromDefaults) {
  write_bytes(
      home.program_dir() / kLegacyPlainRoutingFileName,
      routing_state_to_json(RoutingState{kB, {kB}, {binding("route_plain_0001", kB)}, false}));
  ASSERT_TRUE(ensure_routing_file(kA, {}, secret).ok());
  // Nothing is owned: no binding and no open vault survive, and the account vault is reopened.
  EXPECT_EQ(load(), (RoutingState{kA, {kA}, {}, false}));

  // A fresh account has no file yet, so ensure has to do its work again; with the plain file
  // removed as well, it can only start from defaults.
  sign_in("usr_fresh");
  fs::remove(home.program_dir() / kLegacyPlainRoutingFileName);
  ASSERT_TRUE(ensure_routing_file(kA, {kA}, secret).ok());
  EXPECT_TRUE(fs::exists(account_file()));
  EXPECT_EQ(load(), (RoutingState{kA, {kA}, {}, false}));

  write_bytes(home.program_dir() / kLegacyPlainRoutingFileName, "{not json");
  // The switch matters: an account whose file exists would be left as it is, and the broken plain
  // file would not be read.
  sign_in("usr_third");
  EXPECT_FALSE(ensure_routing_file(kA, {kA}, secret).ok());
  EXPECT_FALSE(fs::exists(account_file()));
}

TEST_F(RoutingFilesTest, ProviderRouteIdsDependOnNameAccountAndSecret) {
  std::set<std::string> seen;
  for (std::string_view app : kKnownAssistantApps) {
    auto id = provider_route_id(app, secret);
    ASSERT_TRUE(id.ok()) << id.error().message();
    // Six characters of "route_" plus 64 hex digits for the 32-byte MAC make 70.
    ASSERT_EQ(id->size(), 70u);
    EXPECT_EQ(id->rfind("route_", 0), 0u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef", 6), std::string::npos);
    EXPECT_TRUE(check_route_id(*id).ok());
    seen.insert(*id);
  }
  // A set drops duplicates, so equal sizes mean that no two known apps share an id.
  EXPECT_EQ(seen.size(), kKnownAssistantApps.size());

  const std::string claude = *provider_route_id("claude", secret);
  // Surrounding white space and letter case are removed before hashing, so both spellings lead to
  // one id.
  EXPECT_EQ(*provider_route_id(" Claude\t", secret), claude);
  EXPECT_NE(*provider_route_id("claude", fixed_secret(2)), claude);

  // The id is the HMAC under the secret over the route label and an account-scoped name.
  auto digest = signed_in_account_digest();
  ASSERT_TRUE(digest.ok());
  // The separator is built as a one-character string because appending the literal "\0" would add
  // nothing: it would be read as an empty C string.
  const std::string scope_input = *digest + std::string(1, '\0') + "claude";
  const Sha256Digest scope = sha256(scope_input);
  auto key = secret();
  // Only the first 24 of the digest's 32 bytes enter the MAC input, as 48 hex digits after the
  // label. Changing the label, the cut or the separator changes the id of each app, and configs
  // that carry the old ids stop matching.
  const Sha256Digest mac = hmac_sha256(
      std::span<const std::uint8_t, 32>(key->data(), 32),
      "velmor-mcp-route-id-v1:" + hex_lower(std::span<const std::uint8_t>(scope.data(), 24)));
  EXPECT_EQ(claude, "route_" + hex_lower(mac));

  sign_in("usr_another");
  EXPECT_NE(*provider_route_id("claude", secret), claude);

  // 48 characters is the longest accepted name. The refused ones are one character longer, contain
  // a dot, are blank after trimming, or have a space inside.
  EXPECT_TRUE(provider_route_id(std::string(48, 'a'), secret).ok());
  for (std::string bad : {std::string(49, 'a'), std::string("claude.app"), std::string("  "),
                          std::string("cl aude")}) {
    EXPECT_EQ(provider_route_id(bad, secret).error().message(), "invalid MCP provider id") << bad;
  }
}

TEST(RouteIdForm, AcceptsOnlyTheTransportForm) {
  EXPECT_TRUE(check_route_id("route_0123456789").ok());  // 16 characters
  // 6 + 90 = 96 characters is the upper limit; the list below tries 97 and, at the lower end, 15.
  EXPECT_TRUE(check_route_id("route_" + std::string(90, 'Z')).ok());
  // At 12 characters this id is also too short, yet it gets its own message, so the legacy check
  // has to come before the general form check.
  EXPECT_EQ(check_route_id("route_legacy").error().message(),
            "legacy MCP config is not authoritative; copy a fresh config from Velmorix");
  // The last two entries are 16 characters long, so they fail on the prefix and not on the length:
  // it is case-sensitive and must stand at the start.
  for (std::string bad : {std::string("route_012345678"), "route_" + std::string(91, 'a'),
                          std::string("route_0123456789.x"), std::string("Route_0123456789"),
                          std::string("xroute_012345678")}) {
    EXPECT_EQ(check_route_id(bad).error().message(), "invalid MCP route id") << bad;
  }
}

TEST(DisplayName, SplitsAtSeparatorsAndUpperCasesEachPiece) {
  EXPECT_EQ(display_name_for_client("claude-code_desktop"), "Claude Code Desktop");
  // A space is not a separator, so "my app" is one piece and only its first letter changes.
  EXPECT_EQ(display_name_for_client("my app"), "My app");
  EXPECT_EQ(display_name_for_client("--"), "");
  // Empty pieces between or around separators are dropped and leave no extra spaces.
  EXPECT_EQ(display_name_for_client("_x__y-"), "X Y");
  // The sharp s grows into two letters, so upper-casing cannot be done in place. Only the first
  // character of a piece changes: the final accented e stays small.
  EXPECT_EQ(display_name_for_client("\xc3\x9f"
                                    "ig-\xc3\xa9t\xc3\xa9"),
            "SSig \xc3\x89t\xc3\xa9");
}

// The mapping is the locale-free one, a character beyond the first 64K code points included; a
// first character that is not well-formed UTF-8 leaves its piece alone.
TEST(DisplayName, UpperCasesOneWholeCharacterOrLeavesThePiece) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"istanbul", "Istanbul"},                    // no Turkish dotted capital
      {"\xf0\x90\x90\xa8x", "\xf0\x90\x90\x80x"},  // U+10428 becomes U+10400
      {"\xc5\x89n", "\xca\xbcNn"},                 // U+0149 maps to two characters
      {"\xff"
       "abc",
       "\xff"
       "abc"},  // not a lead byte
      {"\xc3"
       "abc",
       "\xc3"
       "abc"},                     // cut-off sequence
      {"\xc0\x80z", "\xc0\x80z"},  // over-long form
      {"\xe2\x82", "\xe2\x82"},    // cut off at the end
  };
  for (const auto& c : cases) EXPECT_EQ(display_name_for_client(c.in), c.out) << c.in;
}

TEST_F(RoutingFilesTest, InitializeRecordsTheClientAndRequestsRouteToTheOpenAssignedVault) {
  const std::string route = *provider_route_id("claude", secret);
  // Well formed, but not derived from a known app name, so it fails on lookup and not on its form.
  const std::string stranger = "route_not_a_known_app_0001";
  // Known and registered are separate: a known route can be computed from the secret alone, while
  // registration needs a recorded initialize.
  EXPECT_TRUE(*is_known_route(kA, route, secret));
  EXPECT_FALSE(*is_known_route(kA, stranger, secret));
  EXPECT_FALSE(*is_route_registered(kA, route, secret));

  // Payloads without a usable initialize record nothing.
  for (std::string payload :
       {std::string("not json"), std::string(R"({"method":"tools/list"})"),
        std::string(R"({"method":"initialize","params":{"clientInfo":{"name":"x"}}})"),
        std::string(
            R"({"method":"initialize","params":{"clientInfo":{"name":"x","version":"  "}}})")}) {
    // An unusable payload is a success with an empty optional, not an error. A missing version and
    // a blank one count the same.
    auto recorded = record_mcp_initialize(kA, route, payload_of(payload), secret);
    ASSERT_TRUE(recorded.ok());
    EXPECT_FALSE(recorded->has_value()) << payload;
  }
  // The ignored payloads must not create the account file either.
  EXPECT_FALSE(fs::exists(account_file()));

  // In a batch, an entry whose method is not a string is passed over and the search goes on to the
  // next. The name and version carry spaces that must be trimmed before they are stored.
  const std::string batch =
      R"([{"method":5},{"jsonrpc":"2.0","method":"initialize","params":{"clientInfo":)"
      R"({"name":" claude-desktop ","version":" 0.9 "}}}])";
  auto recorded = record_mcp_initialize(kA, route, payload_of(batch), secret);
  ASSERT_TRUE(recorded.ok() && recorded->has_value());
  EXPECT_EQ((*recorded)->display_name, "Claude Desktop");
  EXPECT_EQ((*recorded)->client_name, "claude-desktop");
  EXPECT_EQ((*recorded)->client_version, "0.9");
  EXPECT_EQ((*recorded)->assigned_vault_id, kA);
  EXPECT_GT((*recorded)->first_seen_unix, 0u);
  EXPECT_TRUE(*is_route_registered(kA, route, secret));

  auto target =
      route_mcp_request(kA, route, payload_of(R"([{"method":1},{"method":"tools/call"}])"), secret);
  ASSERT_TRUE(target.ok()) << target.error().message();
  EXPECT_EQ(*target, kA);
  // Even a payload that is not JSON is routed, since the target comes from the binding; only the
  // recorded method falls back to "unknown".
  ASSERT_TRUE(route_mcp_request(kA, route, payload_of("\xff"), secret).ok());
  RoutingState state = load();
  // Two routed requests give 2, so the initialize recorded earlier did not count as one.
  EXPECT_EQ(state.app_bindings[0].request_count, 2u);
  EXPECT_EQ(state.app_bindings[0].last_method, "unknown");

  EXPECT_EQ(route_mcp_request(kA, stranger, payload_of("{}"), secret).error().message(),
            "MCP provider route is not bound");
  EXPECT_EQ(route_mcp_request(kA, "route_legacy", payload_of("{}"), secret).error().message(),
            "legacy MCP config is not authoritative; copy a fresh config from Velmorix");

  // Assigned to a vault that is then closed: refused, with no fallback and no counting.
  ASSERT_TRUE(set_active_vaults(kA, {kA, kB}, false, secret).ok());
  // The order matters: kB has to be open to be assigned, and is closed only afterwards. Closing it
  // leaves the binding pointing at kB, which is the state the next request must be refused in.
  ASSERT_TRUE(assign_app_vault(kA, route, kB, secret).ok());
  ASSERT_TRUE(set_active_vaults(kA, {kA}, false, secret).ok());
  EXPECT_EQ(route_mcp_request(kA, route, payload_of("{}"), secret).error().message(),
            "MCP provider route target is invalid or closed");
  EXPECT_EQ(load().app_bindings[0].request_count, 2u);

  EXPECT_EQ(assign_app_vault(kA, route, kC, secret).error().message(),
            "vault is not in the open vault set");
  // kA is open here, so the missing registration is the only reason left for the refusal.
  EXPECT_EQ(assign_app_vault(kA, stranger, kA, secret).error().message(),
            "MCP app is not registered yet");
}

TEST_F(RoutingFilesTest, NewBindingWithoutADefaultVaultIsRefusedUntilAssigned) {
  // A session whose vault id is not a vault id leaves the default empty.
  const std::string route = *provider_route_id("codex", secret);
  auto recorded = record_mcp_initialize(
      "primary", route,
      payload_of(
          R"({"method":"initialize","params":{"clientInfo":{"name":"codex","version":"1"}}})"),
      secret);
  // Recording still succeeds without a default vault; the binding keeps an empty assignment, and
  // the refusal comes only when a request is routed.
  ASSERT_TRUE(recorded.ok() && recorded->has_value());
  EXPECT_EQ((*recorded)->assigned_vault_id, "");
  EXPECT_EQ(route_mcp_request("primary", route, payload_of("{}"), secret).error().message(),
            "MCP provider route target is invalid or closed");
}

TEST_F(RoutingFilesTest, SetActiveVaultsSortsDeduplicatesAndLimits) {
  // The blank entry and the second kC are dropped and the rest sorted. The default kA is not
  // added, because force is off.
  auto state = set_active_vaults(kA, {kC, " ", kB, kC}, false, secret);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->active_vault_ids, (std::vector<std::string>{kB, kC}));

  state = set_active_vaults(kA, {kC, kB}, true, secret);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->active_vault_ids, (std::vector<std::string>{kA, kB, kC}));
  EXPECT_TRUE(state->force_primary);

  std::vector<std::string> eleven;
  for (int i = 0; i < 11; ++i) {
    // The suffixes run from 10 to 20, which gives eleven distinct, well-formed ids; duplicates
    // would be merged before reaching the limit.
    eleven.push_back("vlt_00000000-0000-4000-8000-0000000000" + std::to_string(10 + i));
  }
  EXPECT_EQ(set_active_vaults(kA, eleven, false, secret).error().message(),
            "only 10 vaults can be open at once");
  // The refused call must leave the previously saved set in place.
  EXPECT_EQ(load().active_vault_ids, (std::vector<std::string>{kA, kB, kC}));
  eleven.pop_back();
  // Exactly ten is allowed. Force is off, so the default kA is not added as an eleventh.
  EXPECT_TRUE(set_active_vaults(kA, eleven, false, secret).ok());
}

TEST_F(RoutingFilesTest, DeletionRerouteMovesBindingsToTheReplacement) {
  save(RoutingState{
      kA, {kA, kC}, {binding("route_on_a_000001", kA), binding("route_on_c_000001", kC)}, false});
  // The replacement comes first and the deleted vault second; naming the same vault twice is
  // refused.
  EXPECT_EQ(reroute_after_vault_deletion(kA, kA, secret).error().message(),
            "confirmed deletion needs a different owned replacement vault");
  auto state = reroute_after_vault_deletion(kB, kA, secret);
  ASSERT_TRUE(state.ok()) << state.error().message();
  EXPECT_EQ(state->default_vault_id, kB);
  // kA leaves the open list, kC keeps its place and the replacement kB is appended: {kA, kC}
  // becomes {kC, kB}.
  EXPECT_EQ(state->active_vault_ids, (std::vector<std::string>{kC, kB}));
  EXPECT_EQ(state->app_bindings[0].assigned_vault_id, kB);
  EXPECT_EQ(state->app_bindings[1].assigned_vault_id, kC);
}

// The service lists vaults with hyphens and this device may store one without: every routing
// operation compares the ids as vaults.
TEST_F(RoutingFilesTest, EveryOperationComparesVaultIdsAsVaultsWhateverTheirSpelling) {
  const std::string bare_a = *canonical_vault_id(kA);
  const std::string bare_b = *canonical_vault_id(kB);
  const std::string app = "route_spelled_bare_01";
  const auto tools = payload_of(R"({"method":"tools/list"})");

  save(RoutingState{kA, {kA, kB}, {binding(app, bare_b)}, false});
  auto routed = route_mcp_request(kA, app, tools, secret);
  ASSERT_TRUE(routed.ok()) << "bound bare, open hyphenated: " << routed.error().message();
  // The target is returned in the binding's own spelling, not in that of the open list, so callers
  // must not compare it as plain text.
  EXPECT_EQ(*routed, bare_b);

  save(RoutingState{kA, {bare_a, bare_b}, {binding(app, bare_a)}, false});
  auto assigned = assign_app_vault(kA, app, kB, secret);
  ASSERT_TRUE(assigned.ok()) << "open bare, assigned hyphenated: " << assigned.error().message();
  EXPECT_EQ(assigned->app_bindings.at(0).assigned_vault_id, kB);

  // Compared as text, these three entries plus the forced kA would make four open vaults.
  auto opened = set_active_vaults(kA, {kB, bare_b, bare_a}, /*force=*/true, secret);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(opened->active_vault_ids.size(), 2u) << "one vault in two spellings is open once";

  save(RoutingState{kA, {kA, kB}, {binding(app, kB)}, false});
  // kB is removed although the deleted id is written without hyphens. The replacement is already
  // open as kA, so it is not appended again; the list keeps its spelling while the binding takes
  // the caller's.
  auto rerouted = reroute_after_vault_deletion(bare_a, bare_b, secret);
  ASSERT_TRUE(rerouted.ok()) << rerouted.error().message();
  EXPECT_EQ(rerouted->active_vault_ids, (std::vector<std::string>{kA}));
  EXPECT_EQ(rerouted->app_bindings.at(0).assigned_vault_id, bare_a);
  EXPECT_EQ(reroute_after_vault_deletion(bare_a, kA, secret).error().message(),
            "confirmed deletion needs a different owned replacement vault");
}

TEST_F(RoutingFilesTest, AnUnreadableFileFailsThatOneOperationAndTheLockStaysUsable) {
  // A folder in the file's place: it exists, so no defaults, but reading it fails.
  save(RoutingState{kA, {kA}, {binding("route_kept_after_read_failure", kA)}, false});
  const fs::path file = account_file();
  fs::remove(file);
  fs::create_directory(file);
  const std::string read_failure =
      "read local MCP routing state: " + std::make_error_code(std::errc::is_a_directory).message();
  // Each entry runs right after the failure of the one before. Had a failure poisoned the lock,
  // the next would report that instead of the read error.
  const std::vector<std::pair<const char*, std::function<Result<RoutingState>()>>> operations = {
      {"load",
       [&]() -> Result<RoutingState> {
         auto held = lock_routing_state();
         if (!held) return err(std::move(held).error());
         return load_routing_state(*held, kA, secret);
       }},
      {"persist", [&] { return persist_routing_state(kA, secret); }},
      {"route", [&]() -> Result<RoutingState> {
         auto routed = route_mcp_request(kA, "route_kept_after_read_failure",
                                         payload_of(R"({"method":"tools/list"})"), secret);
         if (!routed) return err(std::move(routed).error());
         return RoutingState{};
       }}};
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    // Starts as a success, so an operation that throws and never assigns an outcome also fails the
    // check below.
    Result<RoutingState> outcome = RoutingState{};
    EXPECT_NO_THROW(outcome = operation());
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message(), read_failure);
  }
  EXPECT_TRUE(fs::is_directory(file)) << "nothing written over it";

  // The folder is empty, so a plain remove is enough. With nothing in its place, persisting starts
  // from defaults again.
  fs::remove(file);
  auto after = persist_routing_state(kA, secret);
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(after->default_vault_id, kA);
  EXPECT_TRUE(fs::is_regular_file(file));
}

// A sign-in of another account while an operation holds the lock: the operation saves into the
// file it loaded, never into the new account's.
TEST_F(RoutingFilesTest, OneHoldReadsAndWritesTheFileOfTheAccountItBeganWith) {
  save(RoutingState{kA, {kA}, {binding("route_of_account_a_01", kA)}, false});
  const fs::path file_a = account_file();
  {
    auto held = lock_routing_state();
    ASSERT_TRUE(held.ok());
    auto state = load_routing_state(*held, kA, secret);
    ASSERT_TRUE(state.ok()) << state.error().message();
    // Changes the stored account in the middle of the hold. From here account_routing_path names
    // another file, so a save that looked the path up again would write there.
    sign_in("usr_other_account");
    state->app_bindings[0].display_name = "Changed under the hold";
    auto saved = save_routing_state(*held, *state, secret);
    ASSERT_TRUE(saved.ok()) << saved.error().message();
  }
  const fs::path file_b = account_file();
  ASSERT_NE(file_a, file_b);
  EXPECT_FALSE(fs::exists(file_b)) << "the other account's file is not written";
  sign_in("usr_routing");
  EXPECT_EQ(load().app_bindings.at(0).display_name, "Changed under the hold");
}

TEST(RoutingLock, AHolderUnwoundByAnExceptionPoisonsTheLock) {
  // The lock is shared by the process, so it is poisoned in a death-test child and stays usable
  // for the other tests. The child exits with 0 only if the second attempt fails with exactly the
  // poisoned text.
  EXPECT_EXIT(
      {
        try {
          auto held = lock_routing_state();
          throw std::runtime_error("holder failed");
        } catch (const std::runtime_error&) {
        }
        auto again = lock_routing_state();
        std::exit(!again.ok() && again.error().message() == kRoutingLockPoisonedText ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(lock_routing_state().ok());  // a normal release leaves it usable
}

}  // namespace
}  // namespace velmor

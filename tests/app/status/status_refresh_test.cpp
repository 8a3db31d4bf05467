// The status refresh against the service stand-in on loopback, and the assembly's derivations.
#include "velmor/app/status/status_refresh.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "velmor/app/session/account_epoch.hpp"
#include "velmor/app/status/gateway_url.hpp"
#include "velmor/app/status/status_assembly.hpp"
#include "velmor/core/build_info.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/core/routing/request_routing.hpp"
#include "velmor/core/routing/routing_files.hpp"
#include "velmor/core/session/cooldown_registry.hpp"
#include "velmor/platform/credential_store.hpp"
#include "velmor/testing/memory_credential_store.hpp"
#include "velmor/testing/service_stand_in.hpp"
#include "velmor/testing/temp_home.hpp"
#include "velmor/testing/test_session.hpp"

namespace velmor::app {
namespace {

using nlohmann::json;
using testing::StandInReply;

// kA is the vault the signed-in account owns: sign_in stores it in the credentials and
// account_json reports it as vault_id. The other two only ever appear as further entries of a
// vault list or of the routing state.
constexpr const char* kA = "vlt_0b9c2a4e-5f6d-4c3b-9a8e-7d6c5b4a3f21";
constexpr const char* kB = "vlt_1c8d3b5f-6e7a-4d2c-8b9f-6e5d4c3b2a10";
constexpr const char* kC = "vlt_2d7e4c6a-7f8b-4e1d-9c0a-5f4e3d2c1b09";

// Yields the bytes 0 to 31 on every call. The assembly and the later load_routing_state calls must
// use the same secret, so the tests hand this source to both.
SwitchboardSecretSource fixed_secret() {
  return []() -> Result<SecretBytes> {
    SecretBytes s(32);
    for (std::size_t i = 0; i < 32; ++i) s[i] = static_cast<std::uint8_t>(i);
    return s;
  };
}

// Whether a routing file of any account exists in the program's folder.
bool fs_exists_any_routing_file(const std::filesystem::path& program_dir) {
  // With the error code overload a missing folder gives an empty range instead of an exception,
  // and the answer is then false.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(program_dir, ec)) {
    // A search that starts at position 0 can only match there, so this is a prefix test; whatever
    // follows the prefix in the name is accepted.
    if (entry.path().filename().string().rfind("client_routing", 0) == 0) return true;
  }
  return false;
}

// The one id fills both id fields, so a test can compare the open vaults with the constant it
// passed in.
json vault_json(const char* id, bool locked = false) {
  return {{"id", id},       {"user_vault_id", id}, {"name", "V"},
          {"active", true}, {"status", "ready"},   {"locked", locked}};
}

// Has an e-mail but no user name, which lets the tests see the user name fall back to the e-mail.
// Only the vault limit varies between callers.
json account_json(int limit) {
  return {{"email", "a@example.com"},
          {"vault_id", kA},
          {"primary_vault_initialized", true},
          {"entitlement", {{"vault_limit", limit}, {"can_rename_vault", true}}}};
}

class StatusRefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment.default_gateway_url = fallback.url();
    environment.switchboard_secret = fixed_secret();
  }

  // The address stored here is the gateway the refresh will use. The ASSERT leaves only this
  // helper on failure, not the calling test.
  void sign_in(const testing::ServiceStandIn& where) {
    StoredCredentials creds = session.credentials(where.url());
    creds.vault_id = SecretString(kA);
    creds.vault_passphrase = SecretString("pass");
    ASSERT_TRUE(save_stored_credentials(creds).ok());
  }

  // Sets a standing answer for all five requests of a refresh. A test that wants one of them to
  // fail calls set_default again afterwards, or scripts a single reply that is used ahead of the
  // standing one.
  void serve_healthy_account(testing::ServiceStandIn& where) {
    where.set_default("GET", "/health", StandInReply::text(200, "ok"));
    where.set_default("GET", "/api/v1/me", StandInReply::json(200, account_json(3)));
    where.set_default("GET", "/api/v1/vaults",
                      StandInReply::json(200, json::array({vault_json(kA), vault_json(kB)})));
    where.set_default("GET", "/api/v1/messages", StandInReply::json(200, json::array()));
    where.set_default("GET", "/api/v1/releases/active",
                      StandInReply::json(200, json{{"version", "1.2.6"}}));
  }

  // Leaves the first argument empty, so the gateway comes from the stored sign-in or, without one,
  // from the environment's default.
  Result<ClientStatus> refresh() { return collect_client_status(std::nullopt, environment); }

  testing::TempHome home;
  std::shared_ptr<testing::MemoryCredentialStore> store =
      std::make_shared<testing::MemoryCredentialStore>();
  // Must be declared after `store`, which it is initialised from. While it lives, the credential
  // helpers called by the tests work on the memory store.
  platform::ScopedCredentialStoreOverride store_override{store};
  testing::ServiceStandIn service;
  testing::ServiceStandIn fallback;  // acts as the built-in default gateway
  testing::TestSession session;
  StatusEnvironment environment;
};

TEST_F(StatusRefreshTest, SignedOutSendsOnlyTheHealthCheckToTheDefault) {
  // The default answers the signed-in endpoints too. A refresh that asked for them would succeed
  // and show up in the request count below, so the count of one is a real check.
  serve_healthy_account(fallback);
  auto status = refresh();
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_FALSE(status->logged_in);
  EXPECT_TRUE(status->server_ok);
  EXPECT_EQ(status->gateway_url, fallback.url());
  EXPECT_TRUE(status->mcp_route_ids.empty());
  EXPECT_EQ(status->update_error, "");
  // An ASSERT, because the next line indexes the list.
  ASSERT_EQ(fallback.requests().size(), 1u);
  EXPECT_EQ(fallback.requests()[0].target, "/health");
  EXPECT_TRUE(service.requests().empty());
  EXPECT_FALSE(fs_exists_any_routing_file(home.program_dir()));
}

// The full path with nothing failing. The order matters because each later step depends on the
// earlier ones having succeeded, except the release query, which also runs after an account
// failure.
TEST_F(StatusRefreshTest, SignedInAsksHealthAccountVaultsMessagesAndReleaseInOrder) {
  sign_in(service);
  serve_healthy_account(service);
  auto status = refresh();
  ASSERT_TRUE(status.ok()) << status.error().message();
  const auto requests = service.requests();
  std::vector<std::string> targets;
  // Method and target are joined into one string so that a single comparison covers the number of
  // requests, their order and the query string.
  for (const auto& r : requests) targets.push_back(r.method + " " + r.target);
  EXPECT_EQ(targets,
            (std::vector<std::string>{
                "GET /health", "GET /api/v1/me", "GET /api/v1/vaults", "GET /api/v1/messages",
                "GET /api/v1/releases/active?target=" + std::string(release_target())}));
  // The health check carries neither the session nor the installation id; the authorization starts
  // with the account request.
  EXPECT_FALSE(requests[0].header("authorization").has_value());
  EXPECT_FALSE(requests[0].header("X-Velmor-Install-ID").has_value());
  EXPECT_TRUE(requests[1].header("authorization").has_value());

  EXPECT_TRUE(status->logged_in);
  EXPECT_TRUE(status->server_ok);
  EXPECT_EQ(status->email, "a@example.com");
  EXPECT_EQ(status->username, "a@example.com");
  EXPECT_EQ(status->vault_count, 2);
  // Two vaults are listed and the limit is 3, yet only kA is open: being listed and unlocked does
  // not open a vault, the active ids in the routing state do.
  EXPECT_EQ(status->open_vault_ids, (std::vector<std::string>{kA}));
  EXPECT_TRUE(status->passphrase_saved);
  EXPECT_EQ(status->security_id, session.installation.install_id);
  EXPECT_EQ(status->mcp_route_ids.size(), 9u);
  EXPECT_EQ(status->mcp_route_ids[0].first, "claude");
  EXPECT_FALSE(status->primary_vault_setup_required);
  // A healthy gateway of its own means the default is not even probed.
  EXPECT_TRUE(fallback.requests().empty());
}

// Separates two outcomes of a failed account request. When the service gives no usable answer the
// user stays signed in and server_ok is false; when it refuses the account the user counts as
// signed out, but the service itself works, so server_ok is true.
TEST_F(StatusRefreshTest, AnOutageKeepsTheSessionSignedInAndOnlyARefusalEndsIt) {
  sign_in(service);
  serve_healthy_account(service);
  // With the renewal refused as well, the 401 case below cannot recover through a fresh token and
  // has to end as a refusal.
  service.set_default("POST", "/api/v1/auth/refresh",
                      StandInReply::json(401, json{{"error", "refresh token revoked"}}));
  struct Case {
    const char* name;
    std::optional<StandInReply> me;  // none: the busy gate holds the request back
    bool signed_in;
  };
  // The busy gate has to stay last: its cooldown lives in a process-wide registry and would hold
  // back the account request of any case run after it.
  Case cases[] = {
      {"a 500", StandInReply::json(500, json{{"error", "database down"}}), true},
      {"a 503 with its wait", StandInReply::text(503, "maintenance").header("Retry-After", "5"),
       true},
      {"a transfer that breaks off", StandInReply::text(200, std::string(4000, 'x')).cut_mid_body(),
       true},
      {"a reply that is not JSON", StandInReply::text(200, "<html>portal</html>"), true},
      {"refused after the renewal", StandInReply::json(401, json{{"code", "TOKEN_REVOKED"}}),
       false},
      {"refused outright", StandInReply::json(403, json{{"error", "account disabled"}}), false},
      {"the busy gate", std::nullopt, true},
  };
  // All cases share one sign-in. The busy gate expects a signed-in status after two refusals, so a
  // refusal changes the reported state and leaves the stored credentials in place. The reference
  // is not const because the reply is moved out of the case.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t releases = service.count("GET", "/api/v1/releases/active");
    if (c.me) {
      // Used for one request only; the healthy standing answer stays behind it.
      service.script("GET", "/api/v1/me", std::move(*c.me));
    } else {
      // Long enough to outlast the health check before it, also in a slow test process.
      process_cooldown_registry().set_cooldown("/api/v1/me", std::chrono::milliseconds(500),
                                               CooldownRegistry::Clock::now());
    }
    auto status = refresh();
    ASSERT_TRUE(status.ok()) << status.error().message();
    // Position 0 means the text begins with this prefix; the rest differs from case to case and is
    // only printed on failure.
    EXPECT_EQ(status->server_error.rfind("Account state could not be verified: ", 0), 0u)
        << status->server_error;
    EXPECT_EQ(status->logged_in, c.signed_in);
    EXPECT_EQ(status->email, c.signed_in ? "someone@example.test" : "");
    // In an outage the service counts as not usable; the lists are not asked for either way.
    EXPECT_EQ(status->server_ok, !c.signed_in);
    EXPECT_TRUE(status->vaults.empty());
    EXPECT_TRUE(status->open_vault_ids.empty());
    // The vault id stays filled in after a refusal too, although no account record arrived.
    EXPECT_EQ(status->vault_id, kA);
    EXPECT_EQ(service.count("GET", "/api/v1/vaults"), 0u);
    // The release query still goes out once per refresh, so an account failure does not hide an
    // available update.
    EXPECT_EQ(service.count("GET", "/api/v1/releases/active"), releases + 1);
  }
  EXPECT_FALSE(fs_exists_any_routing_file(home.program_dir()));
  // The gate's wait runs out before the next test.
  while (process_cooldown_registry().cooldown_remaining("/api/v1/me")) std::this_thread::yield();
}

// The account loads here and only the two lists are malformed. A bad vault list does not stop the
// message request, so both texts appear, in request order and separated by a semicolon.
TEST_F(StatusRefreshTest, BothListFailuresJoinIntoOneWarning) {
  sign_in(service);
  serve_healthy_account(service);
  // An object where a list is expected; the next line has a proper list with an element of the
  // wrong type. The two faults are reported by different messages.
  service.set_default("GET", "/api/v1/vaults", StandInReply::json(200, json{{"vaults", 1}}));
  service.set_default("GET", "/api/v1/messages", StandInReply::json(200, json::array({1})));
  auto status = refresh();
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_FALSE(status->server_ok);
  EXPECT_EQ(status->server_error,
            "Vault list could not be verified: invalid type: map, expected a sequence; "
            "Message list could not be verified: invalid type: integer, expected struct "
            "ClientUserMessage");
  // Without a verified service the routing state is not touched.
  EXPECT_TRUE(status->open_vault_ids.empty());
  EXPECT_FALSE(fs_exists_any_routing_file(home.program_dir()));
}

// Every endpoint answers well, so the changed epoch is the only possible cause of the failure. The
// refresh returns an error and no partial status, since its data may belong to the previous
// account.
TEST_F(StatusRefreshTest, AccountChangeWhileLoadingFailsTheRefresh) {
  sign_in(service);
  serve_healthy_account(service);
  service.set_default(
      "GET", "/api/v1/me",
      StandInReply::json(200, account_json(3)).before_reply([](const testing::RecordedRequest&) {
        // Runs while the account request is under way, which puts the change between the start of
        // the refresh and its end.
        advance_account_epoch();
      }));
  auto status = refresh();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), kStatusEpochChangedText);
}

// The move covers both places that hold a gateway: the stored credentials and the remembered
// account. Changing only one would send the next sign-in back to the gateway that is down.
TEST_F(StatusRefreshTest, DownGatewayWithHealthyDefaultMovesTheSignIn) {
  sign_in(service);
  // 204 is a success code in HTTP, but the health check does not accept it.
  service.set_default("GET", "/health", StandInReply::text(204, ""));
  serve_healthy_account(fallback);
  RememberedAccount remembered{SecretString("a@example.com"), SecretString(service.url()),
                               SecretString("pw")};
  ASSERT_TRUE(save_remembered_account(remembered).ok());

  auto status = refresh();
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_TRUE(status->server_ok);
  EXPECT_EQ(status->server_error, "");
  EXPECT_EQ(status->gateway_url, fallback.url());
  // The account is asked for at the default in the same refresh, so the status is complete without
  // a second run.
  EXPECT_EQ(fallback.count("GET", "/api/v1/me"), 1u);
  auto stored = load_stored_credentials();
  // Two layers are checked before the access: the load may fail, or it may succeed with nothing
  // stored.
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->gateway_url.view(), fallback.url());
  auto remembered_now = load_remembered_account();
  ASSERT_TRUE(remembered_now.ok() && remembered_now->has_value());
  EXPECT_EQ((*remembered_now)->gateway_url.view(), fallback.url());
}

// A sign-in that replaces the stored one during the health checks must keep its own gateway;
// overwriting it would point the new session at a service it was not made for.
TEST_F(StatusRefreshTest, DownGatewayDoesNotMoveASignInStoredMeanwhile) {
  sign_in(service);
  service.set_default("GET", "/health", StandInReply::text(503, "down"));
  serve_healthy_account(fallback);
  // The other session has its own sid and gateway but the same vault id, so an equal vault is not
  // enough to count as the same sign-in.
  testing::TestSession other;
  other.sid = "sid_other_family";
  const std::string other_gateway = "https://other.example";
  fallback.set_default(
      "GET", "/health",
      StandInReply::text(200, "ok").before_reply([&](const testing::RecordedRequest&) {
        // Happens inside the default's health request, after the old gateway has failed and before
        // the move could be stored.
        StoredCredentials replaced = other.credentials(other_gateway);
        replaced.vault_id = SecretString(kA);
        ASSERT_TRUE(save_stored_credentials(replaced).ok());
      }));
  auto status = refresh();
  ASSERT_TRUE(status.ok()) << status.error().message();
  // This refresh still reports the default it switched to, while the store keeps the newer
  // sign-in.
  EXPECT_EQ(status->gateway_url, fallback.url());
  auto stored = load_stored_credentials();
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->gateway_url.view(), other_gateway);
}

// With no healthy default to move to, the refresh stays on the user's own gateway. The reported
// error is that gateway's 204 and not the default's 503.
TEST_F(StatusRefreshTest, FailedHealthWithTheDefaultDownToo) {
  sign_in(service);
  serve_healthy_account(service);
  service.set_default("GET", "/health", StandInReply::text(204, ""));
  fallback.set_default("GET", "/health", StandInReply::text(503, "down"));
  auto status = refresh();
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_FALSE(status->server_ok);
  EXPECT_EQ(status->gateway_url, service.url());
  EXPECT_EQ(status->server_error, "Health check returned HTTP 204");
  // A refresh on an unverified service leaves the routing state alone.
  EXPECT_FALSE(fs_exists_any_routing_file(home.program_dir()));
}

// Blanks around the address and trailing slashes are dropped; if nothing is left, as with two
// slashes, the default is used. The letter case of the host is kept. Plain HTTP passes only for
// loopback hosts, and each kind of rejection has its own text.
TEST(GatewayUrl, ValidationTable) {
  const std::string def = "https://default.example";
  const struct {
    const char* in;
    const char* out;  // accepted form, or the error text
    bool ok;
  } cases[] = {
      {"", "https://default.example", true},
      {" //  ", "https://default.example", true},
      {"  https://GW.example:8443// ", "https://GW.example:8443", true},
      {"http://LOCALHOST:3001", "http://LOCALHOST:3001", true},
      {"http://127.8.9.10", "http://127.8.9.10", true},
      {"http://[::1]:9000", "http://[::1]:9000", true},
      {"http://gw.example",
       "Gateway URL must use HTTPS unless it is localhost/loopback for local testing.", false},
      {"ftp://gw.example",
       "Gateway URL must use HTTPS, or HTTP only for localhost/loopback testing.", false},
      {"https://gw.example/api",
       "Gateway URL must be an origin only, for example https://gateway.example.com.", false},
      {"https://u:p@gw.example", "Gateway URL cannot contain embedded credentials.", false},
      {"https://gw.example?", "Gateway URL cannot contain a query string or fragment.", false},
      {"https://gw.example#x", "Gateway URL cannot contain a query string or fragment.", false},
      {"gateway", "Gateway URL must be a full http(s) URL.", false},
  };
  for (const auto& c : cases) {
    auto v = validate_gateway_url(c.in, def);
    // Must come before the comparison, which reads either the value or the error depending on the
    // expected outcome.
    ASSERT_EQ(v.ok(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *v : v.error().message(), c.out) << c.in;
  }
  // Host names are compared without regard to case, the whole 127 block counts, and IPv6 loopback
  // is accepted with brackets or written out in full.
  for (const char* host : {"LOCALHOST", "127.8.9.10", "[::1]", "0:0:0:0:0:0:0:1"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  // Near misses: a longer name that starts with localhost, the first address after the 127 block,
  // the IPv6 address next to loopback, a shortened IPv4 form and one with a leading zero.
  for (const char* host : {"localhost.example", "128.0.0.1", "::2", "", "127.1", "127.0.0.01"}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

// Calls the assembly directly with prepared inputs, without any HTTP. The routing steps still work
// on real files in the temporary home.
class StatusAssemblyTest : public ::testing::Test {
 protected:
  // The same sign-in is stored here and passed along in the inputs, both with kA as the vault.
  void SetUp() override {
    StoredCredentials creds = session.credentials("https://gw.example");
    creds.vault_id = SecretString(kA);
    ASSERT_TRUE(save_stored_credentials(creds).ok());
  }

  StatusInputs inputs(json account, std::vector<const char*> vault_ids) {
    StatusInputs in;
    in.credentials = session.credentials("https://gw.example");
    in.credentials->vault_id = SecretString(kA);
    in.account = std::move(account);
    in.server_ok = true;
    for (const char* id : vault_ids) {
      // Each vault arrives with an outdated lock reason, so a test can tell whether the assembly
      // cleared it.
      in.vaults.push_back({id, id, "V", true, "ready", false, "stale reason", false});
    }
    return in;
  }

  testing::TempHome home;
  std::shared_ptr<testing::MemoryCredentialStore> store =
      std::make_shared<testing::MemoryCredentialStore>();
  platform::ScopedCredentialStoreOverride store_override{store};
  testing::TestSession session;
};

// The limit is held in one byte: 300 becomes 255, while negative numbers, fractions and text give
// 0. The largest unsigned 64-bit number also gives 0 and not 255, because it does not fit a signed
// 64-bit integer.
TEST_F(StatusAssemblyTest, VaultLimitSaturatesAndLocksTheVaultsBeyondIt) {
  const struct {
    json limit;
    std::uint8_t expected;
  } cases[] = {{300, 255},
               {-1, 0},
               {2, 2},
               {12, 12},
               {1.5, 0},
               {"3", 0},
               {json(18446744073709551615ull), 0}};
  for (const auto& c : cases) {
    json account = {{"entitlement", {{"vault_limit", c.limit}}}};
    auto status = assemble_client_status(inputs(account, {}), fixed_secret());
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_EQ(status->vault_limit, c.expected) << c.limit.dump();
    // The number of open vaults has its own ceiling of 10: a limit of 12 or 255 gives 10, a limit
    // of 2 stays 2.
    EXPECT_EQ(status->max_open_vaults, std::min<std::uint64_t>(c.expected, 10));
  }
  EXPECT_EQ(saturate_to_byte(256), 255);

  // Locking goes by position in the list. With a limit of 2 the first two vaults stay usable and
  // the third is locked.
  StatusInputs three = inputs(account_json(2), {kA, kB, kC});
  // Starting from an empty reason, the text found on the third vault below can only come from the
  // assembly.
  three.vaults[2].locked_reason.clear();
  auto status = assemble_client_status(std::move(three), fixed_secret());
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_FALSE(status->vaults[0].locked);
  // An unlocked vault must not keep the reason it came in with.
  EXPECT_EQ(status->vaults[0].locked_reason, "");
  EXPECT_FALSE(status->vaults[1].locked);
  EXPECT_TRUE(status->vaults[2].locked);
  EXPECT_NE(status->vaults[2].locked_reason.find("exported"), std::string::npos);
  EXPECT_EQ(status->open_vault_ids, (std::vector<std::string>{kA}));
}

// A record without an entitlement counts as a limit of 0, so every vault is locked. The vault id
// then comes from the credentials, and the payload size takes its default.
TEST_F(StatusAssemblyTest, NoEntitlementLocksEverythingAndLeavesRoutingAlone) {
  auto status = assemble_client_status(inputs(json{{"email", "e@x"}}, {kA, kB}), fixed_secret());
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(status->vault_limit, 0);
  EXPECT_TRUE(status->vaults[0].locked && status->vaults[1].locked);
  EXPECT_TRUE(status->open_vault_ids.empty());
  EXPECT_TRUE(status->app_routes.empty());
  EXPECT_EQ(status->username, "e@x");
  EXPECT_EQ(status->vault_id, kA);
  EXPECT_EQ(status->max_write_payload_bytes, 8192u);
  EXPECT_EQ(status->deletion_effective_at, std::nullopt);
  EXPECT_EQ(status->mcp_binary_error,
            "The installed Velmor MCP adapter has not been verified. Reinstall Velmorix.");
  // Only the routing file's creation can happen with no usable vault; the state is unchanged.
  auto held = lock_routing_state();
  // Takes the held lock as an argument, so the lock has to be acquired first and kept until the
  // state is read.
  auto state = load_routing_state(*held, kA, fixed_secret());
  ASSERT_TRUE(state.ok());
  // The stored state still names kA as active although the status shows no open vault. The lock
  // hides vaults from the status without erasing the user's choice.
  EXPECT_EQ(state->active_vault_ids, (std::vector<std::string>{kA}));
}

TEST_F(StatusAssemblyTest, AccountRecordFallbacksAndForcePrimaryRewrite) {
  json account = account_json(5);
  account["vault_id"] = "";
  // A negative size is treated like a missing one and gives the same default of 8192.
  account["entitlement"]["max_write_payload_bytes"] = -1;
  auto status = assemble_client_status(inputs(account, {kA}), fixed_secret());
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->vault_id, "");  // used unchanged, and the routing steps are skipped
  EXPECT_TRUE(status->open_vault_ids.empty());
  EXPECT_EQ(status->max_write_payload_bytes, 8192u);

  // Stores a state with only kB active and the force flag set. The next assembly has to put kA in
  // front of it, giving kA and kB, and clear the flag so that this happens once.
  ASSERT_TRUE(set_active_vaults(kA, {kB}, true, fixed_secret()).ok());
  status = assemble_client_status(inputs(account_json(5), {kA, kB}), fixed_secret());
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(status->open_vault_ids, (std::vector<std::string>{kA, kB}));
  auto held = lock_routing_state();
  auto state = load_routing_state(*held, kA, fixed_secret());
  ASSERT_TRUE(state.ok());
  EXPECT_FALSE(state->force_primary);
}

}  // namespace

}  // namespace velmor::app

// First-vault setup and the creation of further vaults, end to end: the commands against the
// service stand-in and its vault list, the stored session on a real profile folder, the routing
// state, and the bridge on its real listener.
#include "velmor/app/vaults/vault_creation.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "fixtures/bridge_fixture.hpp"
#include "velmor/app/routing/program_switchboard_secret.hpp"
#include "velmor/app/session/account_epoch.hpp"
#include "velmor/app/vaults/vault_creation_commands.hpp"
#include "velmor/app/vaults/vault_passphrase_generator.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/core/routing/request_routing.hpp"
#include "velmor/core/routing/route_id.hpp"
#include "velmor/core/routing/routing_files.hpp"
#include "velmor/testing/app_registration.hpp"
#include "velmor/testing/vault_list_stand_in.hpp"

namespace velmor::app {
namespace {

using nlohmann::json;
using testing::StandInReply;

// Has to match the vault id already in the fixture's credentials: no set-up in this file assigns
// it, yet the tests compare stored().vault_id with it. Changing one without the other breaks the
// "selection did not move" checks.
constexpr const char* kStoredVault = "vlt_0b5c7a4e-9d1f-4a53-8c1e-2f6b8d9e0a11";
// Given to the vault list with set_next_id, so that a test knows in advance which id the next
// creation answers and can look for it in headers, saved passphrases and routing state.
constexpr const char* kNewVault = "vlt_5d2e8f10-3a4b-4c5d-8e6f-7a8b9c0d1e2f";
constexpr const char* kAccountSecret =
    "va1_00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// Long enough for the length check, which refuses seven characters and accepts eight, so a test
// that uses it gets past the argument checks.
constexpr const char* kPassphrase = "correct vault passphrase";
constexpr const char* kCapsule = "/api/v1/vaults/capsule";

// Pads n to two digits, so nth_vault(9) ends in 000000000109 and the last group keeps its twelve
// digits for n from 0 to 99; 100 would make it thirteen. The tests take 0 to 9 for vaults that are
// already open and 50 upwards for newly created ones, so the two ranges do not collide in one
// vault list.
std::string nth_vault(int n) {
  char id[64];
  std::snprintf(id, sizeof id, "vlt_00000000-0000-4000-8000-0000000001%02d", n);
  return id;
}

// Passes name and alias on exactly as given, spaces included, because trimming is part of what the
// tests check. The default PIN is well formed, so a test that leaves it out is not stopped by the
// PIN check.
VaultCreationArguments arguments(std::string name, std::string alias, std::string_view passphrase,
                                 std::string_view pin = "123456") {
  return VaultCreationArguments{std::move(name), std::move(alias), SecretString(passphrase),
                                SecretString(pin)};
}

// Base for tests of an account that still has to set up its first vault. The commands read the
// sign-in from the saved record, so a test changes their starting point by saving a record and not
// by editing `credentials` alone. The vault list starts empty, which sends setup down the creating
// path unless a test adds the stored vault first.
class VaultCreationTest : public BridgeTest {
 protected:
  // The record is saved after the passphrase has been cleared, since the commands see what is
  // stored and not the member. A derived fixture that changes `credentials` later must save again,
  // as FurtherVaultTest does. The replies set here stay in force for the whole test; a reply given
  // with script() goes ahead of them for one request.
  void SetUp() override {
    credentials.account_auth_secret = SecretString(kAccountSecret);
    credentials.primary_vault_setup_required = true;
    BridgeTest::SetUp();
    environment.default_gateway_url = service.url();
    // A new account has no passphrase saved yet.
    credentials.vault_passphrase = SecretString();
    ASSERT_TRUE(save_stored_credentials(credentials));
    // `has_passcode` is false, so the account has no PIN to be checked against; the wrong-PIN test
    // overrides this reply to reach the refusal. The limit of 20 stays above the longest list
    // built here: the cap test ends with 14 vaults, the default, ten others and three new ones.
    service.set_default("GET", "/api/v1/me",
                        StandInReply::json(200, {{"id", session.sub},
                                                 {"email", "someone@example.test"},
                                                 {"vault_id", kStoredVault},
                                                 {"has_passcode", false},
                                                 {"entitlement", {{"vault_limit", 20}}}}));
    service.set_default("GET", "/health", StandInReply::text(200, "ok"));
    service.set_default("GET", "/api/v1/messages", StandInReply::json(200, json::array()));
    service.set_default("POST", "/api/v1/auth/passcode", StandInReply::json(200, {{"ok", true}}));
    service.set_default("POST", "/api/v1/auth/passcode/verify",
                        StandInReply::json(200, {{"valid", true}}));
    service.set_default("POST", kCapsule, StandInReply::json(200, {{"ok", true}}));
    service.set_default("POST", "/api/v1/vault/account-unlock", StandInReply::json(200, json{}));
    service.set_default("GET", "/api/v1/vault/status", StandInReply::json(200, {{"ok", true}}));
  }

  // Runs the command to its end on the test's thread of control and hands back its own result, so
  // whatever a test checks next is the state the command left behind.
  Result<ClientStatus> setup(VaultCreationArguments a) {
    return run(setup_primary_vault(std::move(a), bridge(), environment));
  }
  Result<ClientStatus> create(VaultCreationArguments a) {
    return run(create_vault(std::move(a), bridge(), environment));
  }

  // Loads the state with kStoredVault as the account's default vault, so it fits tests in which
  // the default does not move; the first setup test loads with the new id itself. The lock comes
  // first because loading takes the held lock as an argument. A failed load is recorded as a test
  // failure and answered with an empty state, so the caller can go on without reading a missing
  // value.
  RoutingState routing() {
    auto held = lock_routing_state();
    EXPECT_TRUE(held.ok());
    auto state = load_routing_state(*held, kStoredVault, program_switchboard_secret());
    EXPECT_TRUE(state.ok()) << state.error().message();
    return state.ok() ? std::move(*state) : RoutingState{};
  }

  // The passphrase sealed into a capsule upload.
  std::string capsule_passphrase(const testing::RecordedRequest& upload, std::string_view vault) {
    // Opening takes the account, the vault, the installation and the request's label. The vault is
    // a parameter because the envelope belongs to the vault being uploaded, which need not be the
    // stored one. A failure gives an empty string, which then also fails the caller's comparison
    // with the passphrase.
    auto opened = testing::open_envelope_header(
        upload, "X-Velmor-Vault-Passphrase",
        {session.sub, vault, session.installation.install_id, "POST /api/v1/vaults/capsule"});
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error());
    return opened.ok() ? *opened : std::string();
  }

  // Counts by prefix, so the list, a rename, a creation and a capsule upload are included.
  // "/api/v1/vault/status" and "/api/v1/vault/account-unlock" are not, as they have no "s" after
  // "vault". PIN checks also stay out, which lets the wrong-PIN test demand zero although it does
  // talk to the service.
  std::size_t vault_requests() {
    std::size_t n = 0;
    for (const auto& r : service.requests()) {
      if (r.path.rfind("/api/v1/vaults", 0) == 0) ++n;
    }
    return n;
  }

  // Built from `service`, a base class member that exists before this one. It holds the service's
  // side of the vaults, so a test can ask it whether a vault really was created, independent of
  // what the device stored.
  testing::StandInVaultList vaults{service};
};

// ---- first-vault setup ----

TEST_F(VaultCreationTest, SetupPostsAndSelectsTheNewVaultWhenTheStoredOneIsNotListed) {
  // The list is left empty, so the stored vault is not on it and setup has to create a vault
  // instead of renaming one.
  vaults.set_next_id(kNewVault);
  // Both values carry outer spaces or a tab. The body below shows that setup trims them before
  // sending, whereas the creation of a further vault sends them as typed.
  auto status = setup(arguments("  Work\t", " work-vault ", kPassphrase));
  ASSERT_TRUE(status.ok()) << status.error().message();

  auto posted = service.requests_to("POST", "/api/v1/vaults");
  ASSERT_EQ(posted.size(), 1u);
  // Compared as text and not as JSON, so the order of the two keys and the absence of other fields
  // are fixed as well.
  EXPECT_EQ(posted[0].body, R"({"display_name":"Work","user_vault_id":"work-vault"})");
  EXPECT_EQ(posted[0].header("content-type"), "application/json");
  EXPECT_TRUE(testing::proof_verifies(posted[0], session.installation.public_key, session.sid));
  EXPECT_EQ(service.count("PATCH", std::string("/api/v1/vaults/") + kStoredVault), 0u);

  StoredCredentials now = stored();
  // The new vault takes over the selection, and its passphrase is saved twice: as the passphrase
  // of the selected vault and in the map under the vault's id. The setup flag falls in the same
  // run, so the record no longer asks for a first vault.
  EXPECT_EQ(now.vault_id.view(), kNewVault);
  EXPECT_EQ(now.vault_passphrase.view(), kPassphrase);
  EXPECT_EQ(now.vault_passphrases.at(SecretString(kNewVault)).view(), kPassphrase);
  EXPECT_FALSE(now.primary_vault_setup_required);

  auto uploads = service.requests_to("POST", kCapsule);
  ASSERT_EQ(uploads.size(), 1u);
  // The comparison covers the whole object: the body holds the PIN and the vault id and nothing
  // else. The passphrase travels sealed in a header, which the next check opens.
  EXPECT_EQ(uploads[0].json_body(), json({{"passcode", "123456"}, {"vault_id", kNewVault}}));
  EXPECT_EQ(capsule_passphrase(uploads[0], kNewVault), kPassphrase);
  auto status_checks = service.requests_to("GET", "/api/v1/vault/status");
  ASSERT_FALSE(status_checks.empty());
  // The first status check must already name the new vault; one aimed at the old selection would
  // say nothing about the vault just created.
  EXPECT_EQ(status_checks[0].header("X-Velmor-Target-Vault-ID"), kNewVault);

  auto held = lock_routing_state();
  ASSERT_TRUE(held.ok());
  // Does not use routing(), which loads for kStoredVault: the default has moved to the new vault.
  // The list of open vaults is compared as a whole, so the previous vault must not linger in it.
  auto state = load_routing_state(*held, kNewVault, program_switchboard_secret());
  ASSERT_TRUE(state.ok()) << state.error().message();
  EXPECT_EQ(state->default_vault_id, kNewVault);
  EXPECT_EQ(state->active_vault_ids, std::vector<std::string>{kNewVault});
}

// Setup has to match vault ids by value and not by spelling. The listed id has the same 32 hex
// digits as kStoredVault without the hyphens; a plain string comparison would miss it and create a
// second vault.
TEST_F(VaultCreationTest, SetupRenamesTheStoredVaultWhenTheServiceListsItInAnyForm) {
  // The list names the stored vault by its bare UUID; the rename goes to the stored form.
  vaults.add("vlt_0b5c7a4e9d1f4a538c1e2f6b8d9e0a11", "Old", "old");
  // The rename goes to the hyphenated path while the list holds the vault under the other
  // spelling, so this path gets a reply of its own.
  service.set_default("PATCH", std::string("/api/v1/vaults/") + kStoredVault,
                      StandInReply::json(200, json::object()));
  auto status = setup(arguments("Home", "home", kPassphrase));
  ASSERT_TRUE(status.ok()) << status.error().message();

  EXPECT_EQ(service.count("POST", "/api/v1/vaults"), 0u);
  auto patched = service.requests_to("PATCH", std::string("/api/v1/vaults/") + kStoredVault);
  ASSERT_EQ(patched.size(), 1u);
  EXPECT_EQ(patched[0].body, R"({"display_name":"Home","user_vault_id":"home"})");
  EXPECT_TRUE(testing::proof_verifies(patched[0], session.installation.public_key, session.sid));
  StoredCredentials now = stored();
  // The stored id keeps its hyphens: finding the vault under another spelling does not rewrite the
  // record.
  EXPECT_EQ(now.vault_id.view(), kStoredVault);
  EXPECT_EQ(now.vault_passphrase.view(), kPassphrase);
  EXPECT_FALSE(now.primary_vault_setup_required);
}

// Both replies say 201, so the service may well have created the vault, but neither gives an id
// that can be used. The first is valid JSON without an `id`; the second has one, but the text
// after the closing brace makes the reply invalid JSON. Setup must then keep its hands off the
// record, since it has no id to save a passphrase under.
TEST_F(VaultCreationTest, AnUnconfirmedCreationStoresNothing) {
  for (const StandInReply& reply :
       {StandInReply::json(
            201, {{"name", "Work"}, {"user_vault_id", "w"}, {"active", true}, {"status", "ready"}}),
        StandInReply::text(201, "{\"id\":\"vlt_x\"} trailing", "application/json")}) {
    service.script("POST", "/api/v1/vaults", reply);
    auto status = setup(arguments("Work", "w", kPassphrase));
    ASSERT_FALSE(status.ok());
    const std::string& text = status.error().message();
    // rfind with position 0 tests for a prefix. The fixed sentence has to come first, and the size
    // check after it makes sure that the reason from the reader follows.
    EXPECT_EQ(text.rfind(kCreationUnconfirmedText, 0), 0u) << text;
    EXPECT_GT(text.size(), kCreationUnconfirmedText.size()) << "the reader's own text follows";
  }
  StoredCredentials now = stored();
  EXPECT_EQ(now.vault_id.view(), kStoredVault);
  EXPECT_TRUE(now.vault_passphrases.empty());
  // The flag stays set, so the record still asks for a first vault and setup can be run again. No
  // capsule is uploaded and no status is asked for, as both would need the missing id.
  EXPECT_TRUE(now.primary_vault_setup_required);
  EXPECT_EQ(service.count("POST", kCapsule), 0u);
  EXPECT_EQ(service.count("GET", "/api/v1/vault/status"), 0u);
}

// The account now has a PIN, and the service says that the one entered is wrong. Both commands
// have to check it before they touch a vault: checking it later would leave a vault on the service
// that the user was told had failed.
TEST_F(VaultCreationTest, AWrongRecoveryPinSendsNoVaultRequest) {
  service.set_default("GET", "/api/v1/me", StandInReply::json(200, {{"has_passcode", true}}));
  service.set_default("POST", "/api/v1/auth/passcode/verify",
                      StandInReply::json(200, {{"valid", false}}));
  // Round 0 runs setup and round 1 the creation of a further vault. Both answer with the same
  // sentence, unlike the argument checks, which have a text for each command.
  for (int round = 0; round < 2; ++round) {
    auto status = round == 0 ? setup(arguments("Work", "w", kPassphrase))
                             : create(arguments("Notes", "n", kPassphrase));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "That recovery PIN did not work.");
  }
  EXPECT_EQ(vault_requests(), 0u);
  // A wrong PIN must not be replaced by setting the entered one as the new PIN.
  EXPECT_EQ(service.count("POST", "/api/v1/auth/passcode"), 0u);
}

// The first run creates the vault and saves its id and passphrase, then fails at the capsule. The
// second finds the vault on the list, renames it instead of posting again, and uploads the
// passphrase saved by the first run, not the one just typed. Taking the new one would leave the
// device with a passphrase that differs from the one the vault was set up with.
TEST_F(VaultCreationTest, ARepeatedSetupKeepsThePassphraseOfTheFirstAttempt) {
  vaults.set_next_id(kNewVault);
  // Used up by the first upload; the second one gets the default reply from SetUp and succeeds.
  service.script("POST", kCapsule, StandInReply::json(500, {{"error", "capsule store down"}}));
  auto first = setup(arguments("Work", "w", "first passphrase"));
  ASSERT_FALSE(first.ok());
  EXPECT_NE(first.error().message().find("capsule store down"), std::string::npos)
      << first.error().message();
  StoredCredentials between = stored();
  // The id and the passphrase are saved before the capsule is uploaded, and the flag stays set.
  // The retry depends on both: the saved values keep it on the same vault, and the flag shows that
  // setup is not finished.
  EXPECT_EQ(between.vault_id.view(), kNewVault);
  EXPECT_EQ(between.vault_passphrases.at(SecretString(kNewVault)).view(), "first passphrase");
  EXPECT_TRUE(between.primary_vault_setup_required);

  auto second = setup(arguments("Work", "w", "another passphrase"));
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(service.count("POST", "/api/v1/vaults"), 1u);
  EXPECT_EQ(service.count("PATCH", std::string("/api/v1/vaults/") + kNewVault), 1u);
  auto uploads = service.requests_to("POST", kCapsule);
  ASSERT_EQ(uploads.size(), 2u);
  // Index 1 is the retry; index 0 is the upload that was answered with 500.
  EXPECT_EQ(capsule_passphrase(uploads[1], kNewVault), "first passphrase");
  EXPECT_EQ(stored().vault_passphrase.view(), "first passphrase");
}

// An empty passphrase asks for a generated one and is not refused as too short, unlike one of
// seven letters. The saved and the uploaded value must be the same string: if each step generated
// its own, the device would keep a passphrase the capsule does not hold.
TEST_F(VaultCreationTest, AnEmptyPassphraseBecomesAGeneratedOne) {
  vaults.set_next_id(kNewVault);
  auto status = setup(arguments("Work", "w", ""));
  ASSERT_TRUE(status.ok()) << status.error().message();
  const std::string saved(stored().vault_passphrase.view());
  EXPECT_TRUE(std::regex_match(saved, std::regex("[0-9a-f]{64}"))) << saved;
  EXPECT_EQ(capsule_passphrase(service.requests_to("POST", kCapsule).at(0), kNewVault), saved);
}

// A UUID without hyphens is 32 hex digits, so two of them give 64. Within each half the version
// digit is at index 12 and the variant digit at index 16, which makes positions 12, 16, 44 and 48
// of the whole text. The variant's two top bits are 10, which leaves 8, 9, a and b.
TEST(VaultPassphraseGenerator, TwoVersionFourUuidsOfFreshRandomness) {
  const SecretString a = generate_vault_passphrase();
  const SecretString b = generate_vault_passphrase();
  EXPECT_NE(a.view(), b.view());
  for (const SecretString* p : {&a, &b}) {
    const std::string text(p->view());
    ASSERT_TRUE(std::regex_match(text, std::regex("[0-9a-f]{64}"))) << text;
    for (std::size_t half : {0u, 32u}) {
      EXPECT_EQ(text[half + 12], '4') << text;                                          // version
      EXPECT_NE(std::string("89ab").find(text[half + 16]), std::string::npos) << text;  // variant
    }
  }
}

// ---- the checks before any request ----

TEST_F(VaultCreationTest, EachCommandRefusesBadArgumentsWithItsOwnTextBeforeAnyRequest) {
  // Seven times é, which takes two bytes in UTF-8: 14 bytes but 7 characters. A check that counted
  // bytes would accept it, so the refusal shows that characters are counted.
  const std::string seven_letters = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
  struct Case {
    const char* name;
    bool setup;
    VaultCreationArguments args;
    std::string_view text;
  };
  // Every case but the one under test has valid values, so the text names the check that refused.
  // The Arabic-Indic and full-width PINs are four digits to a Unicode-aware check, yet they are
  // refused: a PIN is made of ASCII digits. The blank name contains a no-break space, so trimming
  // must know more than ASCII spaces. The array is not const because the arguments are moved out
  // of it.
  Case cases[] = {
      {"3 digits", true, arguments("W", "w", kPassphrase, "123"), kSetupPinFormText},
      {"11 digits", true, arguments("W", "w", kPassphrase, "12345678901"), kSetupPinFormText},
      {"a letter", true, arguments("W", "w", kPassphrase, "12a4"), kSetupPinFormText},
      {"Arabic-Indic digits", true, arguments("W", "w", kPassphrase, "\u0661\u0662\u0663\u0664"),
       kSetupPinFormText},
      {"create: 3 digits", false, arguments("W", "w", kPassphrase, "123"), kCreatePinFormText},
      {"create: full-width digits", false,
       arguments("W", "w", kPassphrase, "\uff11\uff12\uff13\uff14"), kCreatePinFormText},
      {"blank name", true, arguments(" \u00a0\t", "w", kPassphrase), kSetupNamesMissingText},
      {"blank VaultID", true, arguments("W", "  ", kPassphrase), kSetupNamesMissingText},
      {"7 two-byte letters", true, arguments("W", "w", seven_letters),
       kSetupPassphraseTooShortText},
      {"create: 7 two-byte letters", false, arguments("W", "w", seven_letters),
       kCreatePassphraseTooShortText},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = c.setup ? setup(std::move(c.args)) : create(std::move(c.args));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), c.text);
  }
  // Looks at all requests and not just those for vaults, so not even the account or the PIN may be
  // asked about before the arguments have passed.
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(VaultCreationTest, TheStoredSignInMustAllowAccountAccess) {
  // The saved record is otherwise complete, so a refusal can come from nothing but the missing
  // account secret.
  StoredCredentials without_secret = credentials.clone();
  without_secret.account_auth_secret = SecretString();
  ASSERT_TRUE(save_stored_credentials(without_secret));
  const std::string eight_letters =
      "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
  // Eight two-byte letters pass the length check; the stored sign-in then decides.
  auto set_up = setup(arguments("W", "w", eight_letters));
  ASSERT_FALSE(set_up.ok());
  EXPECT_EQ(set_up.error().message(), kSetupAccountAccessText);
  auto created = create(arguments(" W ", "w", eight_letters));
  ASSERT_FALSE(created.ok());
  // The two commands share the rule but not the sentence, so a text swapped between them is caught
  // here.
  EXPECT_EQ(created.error().message(), kCreateAccountAccessText);

  ASSERT_TRUE(mark_signed_out());
  set_up = setup(arguments("W", "w", kPassphrase));
  ASSERT_FALSE(set_up.ok());
  EXPECT_EQ(set_up.error().message(), kSetupSignInText);
  // The creation loads the sign-in before it looks at the passphrase.
  created = create(arguments("W", "w", "short"));
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().message(), kCreateSignInText);
  EXPECT_TRUE(service.requests().empty());
}

// ---- further vaults ----

class FurtherVaultTest : public VaultCreationTest {
 protected:
  // Turns the account from the base set-up into one whose first vault is done: flag cleared,
  // default passphrase known, vault on the service's list. The second save is needed because the
  // base has already stored the record with the flag set.
  void SetUp() override {
    VaultCreationTest::SetUp();
    credentials.primary_vault_setup_required = false;
    credentials.vault_passphrase = SecretString("default vault passphrase");
    ASSERT_TRUE(save_stored_credentials(credentials));
    vaults.add(kStoredVault);
    vaults.set_next_id(kNewVault);
  }

  // Opens `ids` (the default vault among them only when listed).
  void open_vaults(const std::vector<std::string>& ids) {
    // The size check catches a set-up in which an id was dropped or the default was added on the
    // way; a cap test would then start from the wrong number. An ASSERT in here ends just this
    // helper, not the test that called it.
    auto state = set_active_vaults(kStoredVault, ids, false, program_switchboard_secret());
    ASSERT_TRUE(state.ok()) << state.error().message();
    ASSERT_EQ(state->active_vault_ids.size(), ids.size());
  }
};

TEST_F(FurtherVaultTest, ANewVaultIsSavedAdmittedAndOpenedBesideTheDefault) {
  auto status = create(arguments("  Notes ", " n ", kPassphrase));
  ASSERT_TRUE(status.ok()) << status.error().message();

  auto posted = service.requests_to("POST", "/api/v1/vaults");
  ASSERT_EQ(posted.size(), 1u);
  // The spaces are sent as typed, where setup trims them. Sharing the trimming between the two
  // commands would change what the service receives.
  EXPECT_EQ(posted[0].body, R"({"display_name":"  Notes ","user_vault_id":" n "})");
  // Listing and creating use the same path and differ in the method. The loop looks at the first
  // request to that path and stops, so reading the list after the creation is still allowed.
  for (const auto& r : service.requests()) {
    if (r.path != "/api/v1/vaults") continue;
    EXPECT_EQ(r.method, "POST") << "no vault list is read before the creation";
    break;
  }
  StoredCredentials now = stored();
  // The default vault and its passphrase stay as they were; the new passphrase goes into the map
  // alone. Setup, in contrast, moves the selection.
  EXPECT_EQ(now.vault_id.view(), kStoredVault);
  EXPECT_EQ(now.vault_passphrase.view(), "default vault passphrase");
  EXPECT_EQ(now.vault_passphrases.at(SecretString(kNewVault)).view(), kPassphrase);
  EXPECT_EQ(capsule_passphrase(service.requests_to("POST", kCapsule).at(0), kNewVault),
            kPassphrase);

  // Checks membership and not order: the new vault joins the default among the open ones. The
  // command's own status has to name it too, so the answer agrees with the routing state on disk.
  RoutingState state = routing();
  EXPECT_EQ(state.default_vault_id, kStoredVault);
  EXPECT_TRUE(std::count(state.active_vault_ids.begin(), state.active_vault_ids.end(), kNewVault));
  EXPECT_TRUE(
      std::count(state.active_vault_ids.begin(), state.active_vault_ids.end(), kStoredVault));
  EXPECT_TRUE(std::count(status->open_vault_ids.begin(), status->open_vault_ids.end(), kNewVault));
}

TEST_F(FurtherVaultTest, AReplyWithoutAnIdEndsWithTheParsersTextAlone) {
  // The reply is valid JSON without an id. Setup would put its sentence about an unconfirmed
  // creation in front of the error; this command passes on the parser's text as it is.
  service.script("POST", "/api/v1/vaults", StandInReply::json(201, {{"name", "Notes"}}));
  auto status = create(arguments("Notes", "n", kPassphrase));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message().find("Velmor created the vault"), std::string::npos);
  EXPECT_FALSE(status.error().message().empty());
  EXPECT_EQ(service.count("POST", kCapsule), 0u);
}

// The creation succeeds in these cases, but the new vault stays closed and the open ones stay
// open. The numbers fit a cap of ten that counts the default even while it is closed: 10 + 1 = 11
// in the first case, 9 + default + 1 = 11 in the second, 10 + default + 1 = 12 in the third. The
// second case is the telling one, as nine and the new one alone would fit.
TEST_F(FurtherVaultTest, TheOpenVaultsStayAsTheyAreWhenTheNewOneWouldPassTheCap) {
  struct Case {
    const char* name;
    bool default_open;
    int others;
  };
  const Case cases[] = {
      {"10 open with the default", true, 9},
      {"9 open, the default not among them", false, 9},
      {"10 open, the default not among them", false, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> open;
    if (c.default_open) open.push_back(kStoredVault);
    for (int i = 0; i < c.others; ++i) {
      open.push_back(nth_vault(i));
      // The vault list lives through the whole loop, so vaults added by an earlier case are not
      // added again.
      if (!vaults.find(nth_vault(i))) vaults.add(nth_vault(i));
    }
    open_vaults(open);
    const RoutingState before = routing();
    // The index of the case, taken from its address, gives 50, 51 and 52. This works because the
    // loop variable is a reference into the array; a copy would have an unrelated address.
    const std::string fresh = nth_vault(50 + static_cast<int>(&c - cases));
    vaults.set_next_id(fresh);

    auto status = create(arguments("Notes", "n", kPassphrase));
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_EQ(stored().vault_passphrases.at(SecretString(fresh)).view(), kPassphrase);
    // Compares the vectors as they are, so the order of the open vaults must not change either.
    EXPECT_EQ(routing().active_vault_ids, before.active_vault_ids);
  }
  // One upload for each case: a vault that stays closed is still set up in full.
  EXPECT_EQ(service.count("POST", kCapsule), 3u);
}

TEST_F(FurtherVaultTest, ASignOutOrNewSignInDuringTheBodyEndsWithItsText) {
  // Signed out between the creation and the first guard step: the body's own text.
  service.script(
      "POST", "/api/v1/vaults",
      StandInReply::computed([this](const testing::RecordedRequest& r) {
        return vaults.apply(r);
      }).before_reply([](const testing::RecordedRequest&) { ASSERT_TRUE(mark_signed_out()); }));
  auto status = create(arguments("Notes", "n", kPassphrase));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "You were signed out while this operation completed. Sign in again.");
  EXPECT_TRUE(vaults.find(kNewVault)) << "the vault stays on the service";
  auto loaded = load_stored_credentials();
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded->has_value()) << "the sign-out is not undone";
  EXPECT_EQ(service.count("POST", kCapsule), 0u);

  // A sign-in that happened meanwhile: the body succeeds, the command drops its result.
  sign_in_again();
  // The first half has already used kNewVault, which is still on the list, so the second creation
  // needs an id of its own.
  vaults.set_next_id(nth_vault(60));
  service.script("POST", "/api/v1/vaults",
                 StandInReply::computed([this](const testing::RecordedRequest& r) {
                   // Advancing the epoch looks like a new sign-in to the command although the
                   // stored record stays the same. That is why the steps that depend on the record
                   // run to their end, as the one capsule upload shows, and the result is dropped
                   // at the close.
                   return vaults.apply(r);
                 }).before_reply([](const testing::RecordedRequest&) { advance_account_epoch(); }));
  status = create(arguments("Notes", "n", kPassphrase));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), kCreateSignInChangedText);
  EXPECT_EQ(service.count("POST", kCapsule), 1u);
}

TEST_F(FurtherVaultTest, TheBridgeServesTheNewVaultWithItsPassphrase) {
  // The bridge is running before the vault exists, so it has to learn the new passphrase while
  // live. It must be ready both before and after the creation.
  start_listener();
  ASSERT_EQ(phase(), BridgePhaseKind::ready);
  auto status = create(arguments("Notes", "n", kPassphrase));
  ASSERT_TRUE(status.ok()) << status.error().message();
  ASSERT_EQ(phase(), BridgePhaseKind::ready);

  // An application routed to the new vault.
  auto route = testing::register_known_app(kStoredVault, "claude", program_switchboard_secret());
  ASSERT_TRUE(route.ok()) << route.error().message();
  ASSERT_TRUE(assign_app_vault(kStoredVault, *route, kNewVault, program_switchboard_secret()).ok());

  // The service wants the passphrase, and the account cannot unlock the vault.
  service.script("POST", "/mcp",
                 StandInReply::json(428, {{"code", "PASSPHRASE_REQUIRED"}, {"error", "locked"}}));
  service.set_default(
      "POST", "/mcp",
      StandInReply::text(200, R"({"jsonrpc":"2.0","id":2,"result":{}})", "application/json"));
  service.set_default("POST", "/api/v1/vault/account-unlock",
                      StandInReply::json(404, {{"error", "no account key"}}));
  auto adapter = connect_adapter();
  auto answer = adapter.request(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", *route);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, "Response");

  auto posts = service.requests_to("POST", "/mcp");
  ASSERT_EQ(posts.size(), 2u);
  // Index 1 is the retry after the 428. It has to name the new vault and carry the passphrase
  // sealed for that vault; the default vault's passphrase would fail the comparison at the end.
  EXPECT_EQ(posts[1].header("X-Velmor-Target-Vault-ID"), kNewVault);
  auto sealed = testing::open_envelope_header(
      posts[1], "X-Velmor-Vault-Passphrase",
      {session.sub, kNewVault, session.installation.install_id, posts[1].target});
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  EXPECT_EQ(*sealed, kPassphrase);
}

// ---- the bridge step ----

TEST_F(VaultCreationTest, TheLiveSessionTakesTheStoredPassphrasesIntoItsCache) {
  StoredCredentials record = credentials.clone();
  record.vault_passphrase = SecretString("default vault passphrase");
  auto built = bridge_session_from_stored(record);
  ASSERT_TRUE(built.ok()) << built.error().message();
  BridgeSession& live = **built;
  // An older entry under the same id, to show that the stored passphrase replaces what the cache
  // holds.
  passphrase_map_assign(live.passphrase_cache, kNewVault, "stale");

  VaultPassphraseMap saved;
  passphrase_map_assign(saved, kNewVault, "fresh");
  // An empty passphrase must not get into the cache, where it would look like a known one; the
  // count of zero below checks that.
  passphrase_map_assign(saved, nth_vault(1), "");
  adopt_stored_vault_passphrases(live, saved);
  EXPECT_EQ(live.passphrase_cache.at(SecretString(kNewVault)).view(), "fresh");
  EXPECT_EQ(live.passphrase_cache.count(SecretString(nth_vault(1))), 0u);

  run(clear_cached_session(*built));
  // The same map was accepted a moment ago, so the empty cache comes from the session having been
  // cleared and not from the input. Without this rule a sign-out could be followed by secrets
  // returning to memory.
  adopt_stored_vault_passphrases(live, saved);
  EXPECT_TRUE(live.passphrase_cache.empty()) << "a cleared session takes nothing";
}

TEST_F(VaultCreationTest, TheBridgeStepFailsWhenTheSessionChangedMeanwhile) {
  vaults.set_next_id(kNewVault);
  // A sign-out has begun draining the bridge.
  run(drain_bridge(bridge()));
  auto status = setup(arguments("Work", "w", kPassphrase));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), kSessionChangedText);
  // The bridge step comes last, so its failure undoes nothing: the passphrase is on disk and the
  // vault is on the service.
  EXPECT_EQ(stored().vault_passphrase.view(), kPassphrase) << "the vault stays created and saved";
  EXPECT_TRUE(vaults.find(kNewVault));
}

// An update's install drains the bridge and deactivates it; a vault created after that does not
// bring it back, while the creation itself stands.
TEST_F(VaultCreationTest, AVaultCreatedAfterAnInstallsDrainLeavesTheBridgeDown) {
  vaults.set_next_id(kNewVault);
  // Draining and then deactivating leaves the bridge signed out, although the stored sign-in is
  // still there. Because of that the creation itself can run to its end.
  run(drain_bridge(bridge()));
  run(deactivate_bridge(bridge()));
  ASSERT_EQ(phase(), BridgePhaseKind::signed_out);
  auto status = setup(arguments("Work", "w", kPassphrase));
  ASSERT_FALSE(status.ok());
  // With draining alone the command answers kSessionChangedText; once the bridge has been
  // deactivated it answers this text. The phase afterwards shows that the command did not start
  // the bridge again.
  EXPECT_EQ(status.error().message(), kSignInFirstText);
  EXPECT_EQ(phase(), BridgePhaseKind::signed_out);
  EXPECT_TRUE(vaults.find(kNewVault)) << "the vault stays created";
}

}  // namespace
}  // namespace velmor::app

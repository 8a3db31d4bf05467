// The session-change guard, the saved-passphrase lookup and the storing of a new sign-in, on a
// real profile folder with an in-memory credential store.
#include "velmor/app/session/session_change_guard.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "velmor/app/account/saved_vault_passphrase.hpp"
#include "velmor/app/account/sign_in_persistence.hpp"
#include "velmor/app/session/account_epoch.hpp"
#include "velmor/core/records/remembered_account.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/core/session/session_refresh_lock.hpp"
#include "velmor/platform/credential_store.hpp"
#include "velmor/testing/child_process.hpp"
#include "velmor/testing/memory_credential_store.hpp"
#include "velmor/testing/temp_home.hpp"
#include "velmor/testing/test_session.hpp"

namespace velmor::app {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kGateway = "https://gateway.example.test";
constexpr std::string_view kVaultA = "vlt_0b5c7a4e-9d1f-4a53-8c1e-2f6b8d9e0a11";
constexpr std::string_view kVaultB = "vlt_1c6d8b5f-0e2a-4b64-9d2f-3a7c9e0f1b22";

// A read error and an empty store both come back as nullopt; the EXPECT inside tells them apart by
// failing the test on an error. Callers that expect no stored session can therefore simply check
// has_value().
std::optional<StoredCredentials> load() {
  auto loaded = load_stored_credentials();
  EXPECT_TRUE(loaded.ok());
  return loaded.ok() ? std::move(*loaded) : std::nullopt;
}

// Members are built from top to bottom and destroyed in reverse. The temporary home exists before
// anything is saved, and the credential store override is taken down before the store and the home
// it was used with.
class StoredSessionTest : public ::testing::Test {
 protected:
  testing::TempHome home;
  std::shared_ptr<testing::MemoryCredentialStore> store =
      std::make_shared<testing::MemoryCredentialStore>();
  platform::ScopedCredentialStoreOverride store_override{store};
  testing::TestSession session;
};

// ---- the guard ----

class GuardTest : public StoredSessionTest {
 protected:
  // Runs after the members are initialised, so what is stored is exactly the record each test
  // later passes as its starting point. Tests then save a different record over it to play a
  // change made in the meantime.
  void SetUp() override { ASSERT_TRUE(save_stored_credentials(starting)); }
  StoredCredentials starting = session.credentials(kGateway);
  // Adds an entry for vault B, which the starting record lacks. Finding that entry in the stored
  // record, or not, tells whether the guard applied the change.
  SessionChange remember_b = [](StoredCredentials& s) {
    remember_vault_passphrase(s, kVaultB, "bee-pass");
  };
};

// The renewed token has the same sub and sid but another text and lifetime, so the guard cannot
// compare token strings. The change must also be applied to the stored record and not to the
// caller's older copy: writing `starting` back would replace "renewed-refresh" with the refresh
// token that the renewal had already superseded.
TEST_F(GuardTest, RenewedTokensOfTheSameFamilyPassAndStay) {
  StoredCredentials renewed = starting.clone();
  renewed.access_token = SecretString(testing::make_session_token(session.sub, session.sid, 2h));
  renewed.refresh_token = SecretString("renewed-refresh");
  ASSERT_TRUE(save_stored_credentials(renewed));

  auto updated = update_session_if_unchanged(starting, remember_b);
  ASSERT_TRUE(updated.ok()) << updated.error().message();
  auto now = load();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->refresh_token.view(), "renewed-refresh");
  EXPECT_EQ(now->access_token.view(), renewed.access_token.view());
  EXPECT_EQ(now->vault_passphrases.at(SecretString(kVaultB)).view(), "bee-pass");
  // The returned record is the updated stored one, so a caller that goes on with it holds the
  // renewed tokens too.
  EXPECT_EQ(updated->refresh_token.view(), "renewed-refresh");
}

// Each of the first four cases alters one part of the stored identity and leaves the caller's copy
// alone, so every one of those parts must take part in the comparison by itself. The last case
// empties the install id on both sides: the two are equal, yet an empty id must not count as a
// match.
TEST_F(GuardTest, AnotherSignInIsLeftAlone) {
  struct Case {
    const char* name;
    void (*change_stored)(StoredCredentials&);
    void (*change_starting)(StoredCredentials&);
  };
  const Case cases[] = {
      {"another sid",
       [](StoredCredentials& s) {
         s.access_token =
             SecretString(testing::make_session_token("usr_test_account", "sid_other"));
       },
       nullptr},
      {"another selected vault", [](StoredCredentials& s) { s.vault_id = SecretString(kVaultB); },
       nullptr},
      {"another installation key",
       [](StoredCredentials& s) { s.install_private_key = SecretString("other-seed"); }, nullptr},
      {"another gateway",
       [](StoredCredentials& s) { s.gateway_url = SecretString("https://other.example.test"); },
       nullptr},
      {"empty install id on both", [](StoredCredentials& s) { s.install_id = SecretString(); },
       [](StoredCredentials& s) { s.install_id = SecretString(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every round starts again from a clone of the starting record and saves over the previous
    // round's, so the differences do not add up.
    StoredCredentials stored = starting.clone();
    c.change_stored(stored);
    ASSERT_TRUE(save_stored_credentials(stored));
    StoredCredentials from = starting.clone();
    if (c.change_starting != nullptr) c.change_starting(from);
    auto updated = update_session_if_unchanged(from, remember_b);
    ASSERT_FALSE(updated.ok());
    EXPECT_EQ(updated.error().message(), kSignInChangedText);
    auto now = load();
    ASSERT_TRUE(now);
    // A refusal must also leave the stored record unwritten; an entry here would mean that
    // remember_b had reached another sign-in's record.
    EXPECT_TRUE(now->vault_passphrases.empty());
  }
}

TEST_F(GuardTest, GatewaysDifferingOnlyInTrailingSlashesAreTheSame) {
  StoredCredentials stored = starting.clone();
  stored.gateway_url = SecretString(std::string(kGateway) + "//");
  ASSERT_TRUE(save_stored_credentials(stored));
  EXPECT_TRUE(update_session_if_unchanged(starting, remember_b).ok());
}

// Having no session to compare with gets its own text, distinct from the one for a changed
// sign-in. Saving the caller's copy here would bring the session back, which the empty load rules
// out.
TEST_F(GuardTest, SignOutMeanwhileIsNotUndone) {
  ASSERT_TRUE(mark_signed_out());
  auto updated = update_session_if_unchanged(starting, remember_b);
  ASSERT_FALSE(updated.ok());
  EXPECT_EQ(updated.error().message(), kSignedOutMeanwhileText);
  EXPECT_FALSE(load().has_value());
}

TEST_F(GuardTest, WaitsForAnotherProcessHoldingTheRefreshLock) {
  testing::RunningChild holder(VELMOR_HARNESS_PATH, {"lock", "hold", "--seconds", "1"});
  bool child_holds = false;
  // Starting the child does not mean it has the lock yet, so this probes until an attempt with no
  // waiting time fails. With 400 tries and 10 ms between them it gives up after roughly four
  // seconds. The attempt's result is a temporary that ends with its statement, before the sleep,
  // so the probe does not hold on to what it got while the child is trying.
  for (int i = 0; i < 400 && !child_holds; ++i) {
    child_holds = !acquire_session_refresh_lock({}, 0ms).ok();
    if (!child_holds) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(child_holds);
  const auto started = std::chrono::steady_clock::now();
  auto updated = update_session_if_unchanged(starting, remember_b);
  ASSERT_TRUE(updated.ok()) << updated.error().message();
  // It got the lock only once the holder let go.
  EXPECT_EQ(holder.wait(), 0);
  EXPECT_GT(std::chrono::steady_clock::now() - started, 100ms);
}

// Works on a record in memory, without the profile fixture. In all cases the deleted vault's own
// passphrase must be gone from the map, whatever happens to the selection.
TEST(ForgetDeletedVault, Cases) {
  struct Case {
    const char* name;
    std::string_view selected;
    std::string_view deleted;
    bool account_only;
    std::string_view replacement;
    bool replacement_saved;
    std::string_view want_selected;
    std::string_view want_passphrase;
    bool want_setup;
  };
  constexpr std::string_view kC = "vlt_2d7e9c6a-1f3b-4c75-8e3a-4b8d0f1a2c33";
  const Case cases[] = {
      {"another vault: only its passphrase goes", kVaultA, kVaultB, false, kC, true, kVaultA,
       "a-pass", false},
      {"the selected vault moves to a replacement with a saved passphrase", kVaultA, kVaultA, false,
       kC, true, kC, "c-pass", false},
      {"a replacement without a saved passphrase leaves it empty", kVaultA, kVaultA, false, kC,
       false, kC, "", false},
      {"account only moves the selection and asks for setup", kVaultA, kVaultB, true, kC, true, kC,
       "c-pass", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoredCredentials s;
    s.vault_id = SecretString(c.selected);
    s.vault_passphrase = SecretString("a-pass");
    // Starts out true so that a case wanting false shows the flag being cleared and not merely
    // left alone. In the account-only case it has to be true afterwards.
    s.primary_vault_setup_required = true;
    passphrase_map_assign(s.vault_passphrases, kVaultA, "a-pass");
    passphrase_map_assign(s.vault_passphrases, kVaultB, "b-pass");
    if (c.replacement_saved) passphrase_map_assign(s.vault_passphrases, kC, "c-pass");
    // For example, with A selected and A deleted, the selection becomes C and the single
    // passphrase becomes "c-pass" if C has a map entry. Without one it must become empty: keeping
    // "a-pass" would pair vault C with the passphrase of vault A.
    forget_deleted_vault(s, c.deleted, c.account_only, c.replacement);
    EXPECT_EQ(s.vault_id.view(), c.want_selected);
    EXPECT_EQ(s.vault_passphrase.view(), c.want_passphrase);
    EXPECT_EQ(s.primary_vault_setup_required, c.want_setup);
    EXPECT_FALSE(s.vault_passphrases.contains(c.deleted));
  }
}

// ---- the saved passphrase ----

TEST(SavedVaultPassphrase, Precedence) {
  struct Case {
    const char* name;
    std::string_view map_entry_vault;
    std::string_view map_entry;
    std::string_view asked;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"the map entry wins over the single passphrase", kVaultA, "from-map", kVaultA, "from-map"},
      {"an empty map entry gives way to the selected vault's", kVaultA, "", kVaultA, "single"},
      {"a vault neither mapped nor selected has none", kVaultA, "from-map", kVaultB, std::nullopt},
      {"ids differing in letter case do not match", "VLT_X", "from-map", "vlt_x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoredCredentials s;
    s.vault_id = SecretString(kVaultA);
    s.vault_passphrase = SecretString("single");
    passphrase_map_assign(s.vault_passphrases, c.map_entry_vault, c.map_entry);
    auto got = saved_vault_passphrase(s, c.asked);
    // Stops the test when only one side has a value, so that both dereferences below are valid.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->view(), *c.want);
    }
  }
}

// ---- storing a sign-in ----

class PersistSignInTest : public StoredSessionTest {
 protected:
  // A new session of the test account with its own (new) installation.
  StoredCredentials new_session(std::string_view gateway = kGateway) {
    testing::TestSession fresh;
    fresh.sub = session.sub;
    fresh.sid = "sid_new_family";
    StoredCredentials s = fresh.credentials(gateway);
    // Selects the same vault that the previous record may have selected, since a different
    // selection alone is enough to keep the old passphrases from being taken over.
    s.vault_id = SecretString(kVaultA);
    return s;
  }
  SignInPersistence context(bool remember = false) {
    // The epoch is read when the context is made, not when the sign-in is stored. A context kept
    // across advance_account_epoch() is therefore out of date.
    return SignInPersistence{.epoch = account_epoch(),
                             .account_identity = session.sub,
                             .remember_passphrase = remember,
                             .gateway_url = kGateway,
                             .password = "typed password"};
  }
  // Saves an earlier session of the same account with passphrases for both A and B. As owned_a
  // lists only A, the entry for B shows whether pruning took place.
  void store_previous(std::string_view gateway, std::string_view vault) {
    StoredCredentials previous = session.credentials(gateway);
    previous.vault_id = SecretString(vault);
    previous.vault_passphrase = SecretString("old-single");
    passphrase_map_assign(previous.vault_passphrases, kVaultA, "a-pass");
    passphrase_map_assign(previous.vault_passphrases, kVaultB, "b-pass");
    ASSERT_TRUE(save_stored_credentials(previous));
  }
  const std::vector<std::string> owned_a{std::string(kVaultA)};
};

// The earlier gateway differs only by a slash at its end, so account, gateway and selected vault
// all count as the same target. The single passphrase is taken over, and the map shrinks from A
// and B to A alone, while the install id stays that of the new sign-in.
TEST_F(PersistSignInTest, TakesOverSavedPassphrasesOfTheSameTargetPrunedToOwnedVaults) {
  store_previous(std::string(kGateway) + "/", kVaultA);
  StoredCredentials fresh = new_session();
  ASSERT_TRUE(persist_sign_in(context(), fresh, owned_a).ok());
  auto now = load();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->install_id.view(), fresh.install_id.view());
  EXPECT_EQ(now->vault_passphrase.view(), "old-single");
  ASSERT_EQ(now->vault_passphrases.size(), 1u);
  EXPECT_EQ(now->vault_passphrases.begin()->second.view(), "a-pass");
}

// Each case differs from the new sign-in in just one of gateway, selected vault and account, so
// one difference must be enough to take nothing over.
TEST_F(PersistSignInTest, TakesNothingFromAnotherTarget) {
  struct Case {
    const char* name;
    std::string gateway;
    std::string_view vault;
    std::string sub;
  };
  const Case cases[] = {
      {"another gateway", "https://elsewhere.example.test", kVaultA, session.sub},
      {"another selected vault", std::string(kGateway), kVaultB, session.sub},
      {"another account", std::string(kGateway), kVaultA, "usr_someone_else"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestSession other = session;
    other.sub = c.sub;
    StoredCredentials previous = other.credentials(c.gateway);
    previous.vault_id = SecretString(c.vault);
    previous.vault_passphrase = SecretString("old-single");
    passphrase_map_assign(previous.vault_passphrases, kVaultA, "a-pass");
    ASSERT_TRUE(save_stored_credentials(previous));
    StoredCredentials fresh = new_session();
    // The new sign-in brings its own entry for the vault that the earlier record also has. The
    // result must hold "own" and not "a-pass", which also shows that declining the old entries
    // does not discard the new ones.
    passphrase_map_assign(fresh.vault_passphrases, kVaultA, "own");
    ASSERT_TRUE(persist_sign_in(context(), fresh, owned_a).ok());
    auto now = load();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->vault_passphrase.view(), "");
    ASSERT_EQ(now->vault_passphrases.size(), 1u);
    EXPECT_EQ(now->vault_passphrases.begin()->second.view(), "own");
  }
}

// The target matches here, so the passphrases would otherwise be taken over. With no owned vaults
// even the single passphrase goes, although its vault is still the selected one.
TEST_F(PersistSignInTest, AnEmptyVaultListDropsEveryPassphrase) {
  store_previous(kGateway, kVaultA);
  StoredCredentials fresh = new_session();
  ASSERT_TRUE(persist_sign_in(context(), fresh, {}).ok());
  auto now = load();
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->vault_passphrases.empty());
  EXPECT_EQ(now->vault_passphrase.view(), "");
}

TEST_F(PersistSignInTest, LiftsTheSignedOutMarkerAndRemembersOrForgets) {
  ASSERT_TRUE(save_stored_credentials(session.credentials(kGateway)));
  ASSERT_TRUE(mark_signed_out());
  // An account remembered earlier under another address; the first sign-in has to replace it, not
  // keep it.
  ASSERT_TRUE(save_remembered_account(RememberedAccount{.email = SecretString("other@x.test"),
                                                        .gateway_url = SecretString(kGateway),
                                                        .passphrase = SecretString("p")}));
  StoredCredentials first = new_session();
  ASSERT_TRUE(persist_sign_in(context(true), first, owned_a).ok());
  EXPECT_TRUE(load().has_value());
  auto remembered = load_remembered_account();
  ASSERT_TRUE(remembered.ok() && remembered->has_value());
  EXPECT_EQ((*remembered)->email.view(), first.email.view());
  EXPECT_EQ((*remembered)->passphrase.view(), "typed password");

  StoredCredentials second = new_session();
  // The same call with remembering off must delete the entry that the first sign-in saved, not
  // just skip saving a new one.
  ASSERT_TRUE(persist_sign_in(context(false), second, owned_a).ok());
  remembered = load_remembered_account();
  ASSERT_TRUE(remembered.ok());
  EXPECT_FALSE(remembered->has_value());
}

TEST_F(PersistSignInTest, ANewerAccountActionCancelsItAndNothingIsStored) {
  // Taken before the epoch advances, so it carries the older value by the time the sign-in is
  // stored. Remembering is on, which makes the last check meaningful: a cancelled sign-in must
  // leave neither a session nor a remembered account.
  const SignInPersistence kept = context(true);
  advance_account_epoch();
  StoredCredentials fresh = new_session();
  auto persisted = persist_sign_in(kept, fresh, owned_a);
  ASSERT_FALSE(persisted.ok());
  EXPECT_EQ(persisted.error().message(), kSignInCancelledText);
  EXPECT_FALSE(load().has_value());
  auto remembered = load_remembered_account();
  ASSERT_TRUE(remembered.ok());
  EXPECT_FALSE(remembered->has_value());
}

}  // namespace
}  // namespace velmor::app

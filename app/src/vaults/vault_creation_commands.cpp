/*
 * Creates a vault on the service from the page's names, PIN and passphrase, then brings the bridge
 * up on the stored sign-in. Both commands check the PIN's form, note the account epoch, load the
 * sign-in and run the blocking service call; follow_created_vault then compares the epoch,
 * activates the bridge and collects the status. Setup also requires names and prefers a passphrase
 * already saved for the session's vault. Activation takes its locks in a fixed order: the
 * activation lock, the phase lock shared, then the live session's passphrase lock.
 */
#include "velmor/app/vaults/vault_creation_commands.hpp"

#include <optional>
#include <utility>

#include "velmor/app/account/saved_vault_passphrase.hpp"
#include "velmor/app/commands/command_table.hpp"
#include "velmor/app/session/account_epoch.hpp"
#include "velmor/app/vaults/recovery_pin_step.hpp"
#include "velmor/app/vaults/vault_creation.hpp"
#include "velmor/app/vaults/vault_passphrase_generator.hpp"
#include "velmor/base/unicode_whitespace.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/core/async/runtime.hpp"
#include "velmor/core/records/stored_session.hpp"

namespace velmor::app {
namespace {

constexpr std::size_t kMinVaultPassphraseLength = 8;

template <class T>
Result<T> fail_with(std::string_view text) {
  return err(ClientError(std::string(text)));
}

// The closure holds its own copy of the environment, so the blocking work does not depend on the
// caller's reference.
asio::awaitable<Result<ClientStatus>> refresh_status(const StatusEnvironment& environment) {
  auto collect = [environment]() { return collect_client_status(std::nullopt, environment); };
  co_return co_await run_blocking_result(std::move(collect));
}

// The command's part after the body: the epoch check, the bridge and the status.
asio::awaitable<Result<ClientStatus>> follow_created_vault(std::uint64_t epoch,
                                                           std::string_view changed_text,
                                                           std::shared_ptr<BridgeManager> bridge,
                                                           const StatusEnvironment& environment) {
  // The vault already exists on the service here, so a changed epoch does not undo it. The early
  // return keeps the bridge from being activated for a sign-in other than the one that made the
  // vault.
  if (account_epoch() != epoch) co_return fail_with<ClientStatus>(changed_text);
  VELMOR_CO_RETURN_IF_ERROR(co_await activate_bridge_after_vault_creation(std::move(bridge)));
  co_return co_await refresh_status(environment);
}

// Counts Unicode scalar values, not bytes: four two-byte letters take 8 bytes but count as 4 and
// are refused, while eight of them pass.
bool long_enough(const SecretString& passphrase) {
  return count_scalar_values(passphrase.view()) >= kMinVaultPassphraseLength;
}

}  // namespace

void adopt_stored_vault_passphrases(BridgeSession& session, const VaultPassphraseMap& stored) {
  std::unique_lock cache(session.passphrase_lock);
  // Checked under the cache lock, so that a session cleared meanwhile stays empty.
  if (session.cleared.load()) return;
  for (const auto& [vault_id, passphrase] : stored) {
    // An empty entry carries no passphrase, so it must not take the place of one the cache may
    // hold.
    if (passphrase.empty()) continue;
    passphrase_map_assign(session.passphrase_cache, vault_id.view(), passphrase.view());
  }
}

asio::awaitable<BridgeOutcome> activate_bridge_after_vault_creation(
    std::shared_ptr<BridgeManager> manager) {
  // Read before the wait for the lock, so that a session change during that wait shows up in the
  // check below. Read after it, the number would already include the change.
  const std::uint64_t noted = manager->session_generation.load();
  auto held = co_await manager->activation_lock.lock();
  BridgeOutcome unchanged = co_await check_session_unchanged(manager, noted);
  if (!unchanged) co_return unchanged;
  // A drained bridge (a sign-out, or an update's install) stays down until a sign-in moves on.
  if (manager->signing_out.load()) co_return fail_with<void>(kSignInFirstText);

  // A record that cannot be read and a device without a sign-in are told apart here, because they
  // give the user different texts.
  auto loaded = co_await load_stored_sign_in();
  if (!loaded) co_return fail_with<void>(kSessionUnreadableText);
  if (!loaded->has_value()) co_return fail_with<void>(kSignInFirstText);
  StoredCredentials record = std::move(**loaded);
  {
    // The shared hold on the phase lasts only to the end of this block and is gone before the
    // activation is proven. The activation lock stays held until the coroutine ends.
    auto read = co_await manager->phase_lock.lock_shared();
    std::shared_ptr<BridgeSession> live =
        manager->phase.kind == BridgePhaseKind::ready ? manager->phase.session : nullptr;
    if (live) {
      // Without this test, passphrases stored for one account could enter the cache of a session
      // that serves another.
      const bool same_account = co_await session_matches_stored(live, record);
      if (same_account) adopt_stored_vault_passphrases(*live, record.vault_passphrases);
    }
  }
  BridgeOutcome proven = co_await prove_bridge_activation(manager, std::move(record));
  co_return proven;
}

asio::awaitable<Result<ClientStatus>> setup_primary_vault(VaultCreationArguments arguments,
                                                          std::shared_ptr<BridgeManager> bridge,
                                                          StatusEnvironment environment) {
  if (!is_recovery_pin_form(arguments.pin.view())) {
    co_return fail_with<ClientStatus>(kSetupPinFormText);
  }
  // Noted before the first suspension, so a sign-in change while the record loads or the service
  // works is noticed in follow_created_vault.
  const std::uint64_t epoch = account_epoch();
  // An empty argument asks for a generated passphrase. That one has 64 characters and so passes
  // the length check below.
  SecretString passphrase =
      arguments.passphrase.empty() ? generate_vault_passphrase() : std::move(arguments.passphrase);
  // Trimmed before the test for emptiness, so a name made of spaces alone counts as missing.
  std::string display_name(trim_unicode_whitespace(arguments.display_name));
  std::string user_vault_id(trim_unicode_whitespace(arguments.user_vault_id));
  if (display_name.empty() || user_vault_id.empty()) {
    co_return fail_with<ClientStatus>(kSetupNamesMissingText);
  }
  if (!long_enough(passphrase)) co_return fail_with<ClientStatus>(kSetupPassphraseTooShortText);

  VELMOR_CO_ASSIGN_OR_RETURN(auto loaded, co_await load_stored_sign_in());
  if (!loaded.has_value()) co_return fail_with<ClientStatus>(kSetupSignInText);
  StoredCredentials session = std::move(*loaded);
  if (session.account_auth_secret.empty()) {
    co_return fail_with<ClientStatus>(kSetupAccountAccessText);
  }
  // A repeated setup keeps the passphrase under which the vault was first saved.
  if (auto saved = saved_vault_passphrase(session, session.vault_id.view())) {
    // Replaces the typed or generated passphrase, and does so after the length check, so a saved
    // one is used at whatever length it has.
    passphrase = std::move(*saved);
  }

  VaultCreationRequest request{std::move(session), std::move(arguments.pin),
                               std::move(display_name), std::move(user_vault_id),
                               std::move(passphrase)};
  // The closure is mutable because it moves the request, with its secrets, out of itself; it can
  // therefore run only once.
  auto body = [request = std::move(request), environment]() mutable {
    return setup_primary_vault_on_service(std::move(request), environment);
  };
  VELMOR_CO_RETURN_IF_ERROR(co_await run_blocking_result(std::move(body)));
  co_return co_await follow_created_vault(epoch, kSetupSignInChangedText, std::move(bridge),
                                          environment);
}

// Follows the same path as setup_primary_vault, but passes the names on as the page gave them and
// uses the typed or generated passphrase without looking for a saved one.
asio::awaitable<Result<ClientStatus>> create_vault(VaultCreationArguments arguments,
                                                   std::shared_ptr<BridgeManager> bridge,
                                                   StatusEnvironment environment) {
  if (!is_recovery_pin_form(arguments.pin.view())) {
    co_return fail_with<ClientStatus>(kCreatePinFormText);
  }
  const std::uint64_t epoch = account_epoch();
  SecretString passphrase =
      arguments.passphrase.empty() ? generate_vault_passphrase() : std::move(arguments.passphrase);
  VELMOR_CO_ASSIGN_OR_RETURN(auto loaded, co_await load_stored_sign_in());
  if (!loaded.has_value()) co_return fail_with<ClientStatus>(kCreateSignInText);
  StoredCredentials session = std::move(*loaded);
  if (session.account_auth_secret.empty()) {
    co_return fail_with<ClientStatus>(kCreateAccountAccessText);
  }
  // Checked after the sign-in here, so a signed-out user with a short passphrase is told to sign
  // in first; setup reports the passphrase first.
  if (!long_enough(passphrase)) co_return fail_with<ClientStatus>(kCreatePassphraseTooShortText);

  VaultCreationRequest request{std::move(session), std::move(arguments.pin),
                               std::move(arguments.display_name),
                               std::move(arguments.user_vault_id), std::move(passphrase)};
  auto body = [request = std::move(request), environment]() mutable {
    return create_vault_on_service(std::move(request), environment);
  };
  VELMOR_CO_RETURN_IF_ERROR(co_await run_blocking_result(std::move(body)));
  co_return co_await follow_created_vault(epoch, kCreateSignInChangedText, std::move(bridge),
                                          environment);
}

}  // namespace velmor::app

#include "velmor/app/vaults/vault_unlock.hpp"

#include <utility>

#include "velmor/app/bridge/bridge_activation.hpp"
#include "velmor/app/client/account_vault_requests.hpp"
#include "velmor/app/commands/command_table.hpp"
#include "velmor/app/session/account_epoch.hpp"
#include "velmor/app/session/session_change_guard.hpp"
#include "velmor/core/async/runtime.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/core/routing/vault_id.hpp"

namespace velmor::app {
namespace {

// On the blocking pool: the stored sign-in loaded, the selected vault admitted on the service and
// its passphrase saved when asked; the session as the bridge is to get it.
Result<StoredCredentials> unlock_on_service(const std::string& vault_id,
                                            const SecretString& passphrase, bool remember) {
  auto loaded = load_stored_credentials();
  if (!loaded) return err(std::move(loaded).error());
  if (!loaded->has_value()) return err(ClientError(std::string(kUnlockSignInText)));
  StoredCredentials session = std::move(**loaded);
  // Only the selected vault is unlocked here. The page's id names it in any of its text forms;
  // from here on the stored form is used, so that the passphrase is saved under the key that
  // every lookup of the selected vault uses.
  if (!same_vault_id(vault_id, session.vault_id.view())) {
    return err(ClientError(std::string(kUnlockPrimaryFirstText)));
  }
  const std::string selected(session.vault_id.view());
  VELMOR_RETURN_IF_ERROR(require_vault_admission(session, selected, passphrase.view()));
  if (!remember) return session;
  return update_session_if_unchanged(session, [&](StoredCredentials& s) {
    remember_unlocked_vault_passphrase(s, selected, passphrase.view());
  });
}

}  // namespace

asio::awaitable<Result<ClientStatus>> unlock_vault(std::string vault_id, SecretString passphrase,
                                                   bool remember,
                                                   std::shared_ptr<BridgeManager> bridge,
                                                   StatusEnvironment environment) {
  const std::uint64_t epoch = account_epoch();
  const std::uint64_t generation = bridge->session_generation.load();
  // Without `remember` the passphrase reaches only the bridge's copy of the session.
  SecretString for_bridge = remember ? SecretString() : passphrase.clone();

  auto step = [vault_id = std::move(vault_id), passphrase = std::move(passphrase), remember]() {
    return unlock_on_service(vault_id, passphrase, remember);
  };
  VELMOR_CO_ASSIGN_OR_RETURN(StoredCredentials session,
                             co_await run_blocking_result(std::move(step)));
  if (account_epoch() != epoch) {
    zeroize_stored_credentials(session);
    co_return err(ClientError(std::string(kUnlockSignInChangedText)));
  }
  if (!remember) {
    session.vault_passphrase = for_bridge.clone();
    passphrase_map_assign(session.vault_passphrases, session.vault_id.view(), for_bridge.view());
    for_bridge = SecretString();
  }

  VELMOR_CO_RETURN_IF_ERROR(
      co_await reactivate_bridge_session(bridge, std::move(session), generation));

  auto collect = [environment]() { return collect_client_status(std::nullopt, environment); };
  co_return co_await run_blocking_result(std::move(collect));
}

}  // namespace velmor::app

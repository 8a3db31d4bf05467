/*
 * Provides two awaitable steps: one loads the stored sign-in and awaits a refresh of bridge vault
 * access before returning it, the other collects the client status on a blocking pool.
 */
#include "velmor/app/vaults/bridge_vault_steps.hpp"

#include <string>

#include "velmor/app/bridge/bridge_activation.hpp"
#include "velmor/core/async/runtime.hpp"

namespace velmor::app {

asio::awaitable<Result<StoredCredentials>> load_sign_in_with_bridge_passphrases(
    std::shared_ptr<BridgeManager> bridge, std::string_view signed_out_text) {
  // Copied before the first suspension: the caller's text need not outlive it.
  const std::string signed_out(signed_out_text);
  VELMOR_CO_ASSIGN_OR_RETURN(auto loaded, co_await load_stored_sign_in());
  // A failed load has already returned its own error; an empty result means there is no stored
  // sign-in and gets the caller's text.
  if (!loaded.has_value()) co_return err(ClientError(signed_out));
  StoredCredentials session = std::move(*loaded);
  co_await refresh_bridge_vault_access(bridge, session);
  co_return session;
}

asio::awaitable<Result<ClientStatus>> refresh_status_on_pool(StatusEnvironment environment) {
  // The closure owns the environment, so the blocking work does not depend on the caller's object.
  auto status = [environment = std::move(environment)] {
    return collect_client_status(std::nullopt, environment);
  };
  Result<ClientStatus> refreshed = co_await run_blocking(std::move(status));
  co_return refreshed;
}

}  // namespace velmor::app

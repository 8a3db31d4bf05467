#pragma once
// The steps that the vault commands running beside the bridge share: the stored sign-in taken
// at their start and completed with the passphrases that the live bridge session has cached,
// and the status refresh at their end, each off the run time's threads.

#include <asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "velmor/app/bridge/bridge_manager.hpp"
#include "velmor/app/status/client_status.hpp"
#include "velmor/app/status/status_refresh.hpp"
#include "velmor/base/result.hpp"
#include "velmor/core/records/stored_credentials.hpp"

namespace velmor::app {

// The stored sign-in with the bridge's cached passphrases it lacks; the load failure's text, or
// `signed_out_text` when none is stored.
asio::awaitable<Result<StoredCredentials>> load_sign_in_with_bridge_passphrases(
    std::shared_ptr<BridgeManager> bridge, std::string_view signed_out_text);

// collect_client_status on the blocking pool, with no requested gateway URL.
asio::awaitable<Result<ClientStatus>> refresh_status_on_pool(StatusEnvironment environment);

}  // namespace velmor::app

#pragma once
// The bridge's active session: activation from the stored sign-in, reactivation from a record
// that a vault command has just updated, the drain that sign-out, account deletion and the
// updater's install run before they drop the session, the deactivation that drops it, and the
// refresh that carries the bridge's cached vault passphrases into a sign-in record.
//
// Activation, reactivation, drain and deactivation run one at a time under the manager's
// `activation_lock`. A caller that reactivates notes `session_generation` before its own work,
// so that a drain in between makes the reactivation fail.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/app/bridge/bridge_manager.hpp"
#include "velmor/base/result.hpp"
#include "velmor/core/records/stored_credentials.hpp"

namespace velmor::app {

inline constexpr std::string_view kSignInFirstText = "Sign in to Velmorix first.";
inline constexpr std::string_view kSessionChangedText =
    "The local session changed while activating. Sign in again.";
inline constexpr std::string_view kSessionUnreadableText =
    "The encrypted local Velmor session could not be read.";
inline constexpr std::string_view kVaultNotUnlockableText =
    "Sign in again to unlock this vault on this device before Velmor opens the local memory "
    "connection.";
inline constexpr std::string_view kActivationFailedText =
    "The local Velmor session could not be activated. Sign in again.";

// Success, or the failure whose text the caller shows.
using BridgeOutcome = Status<>;

// The stored sign-in, loaded on the blocking pool: none when signed out; a load failure or a
// failed blocking step is an error.
asio::awaitable<Result<std::optional<StoredCredentials>>> load_stored_sign_in();

// Whether the record can open its vault on this device: an account auth secret, a vault
// passphrase, or a non-empty passphrase saved for its vault id.
[[nodiscard]] bool can_unlock_vault_on_device(const StoredCredentials& record);

// Whether an activation replaces a session that is active by the time it holds
// `activation_lock`.
enum class ActivationMode {
  // Sign-in and registration: the stored sign-in is new, so it replaces any active session.
  replace,
  // A caller that found the bridge signed out (a request, the listener start, a status poll):
  // when another activation made the bridge ready meanwhile, that session stays and serves this
  // caller too, so that requests already running with it are not cut off.
  if_signed_out,
};

asio::awaitable<BridgeOutcome> activate_bridge_session(
    std::shared_ptr<BridgeManager> manager, ActivationMode mode = ActivationMode::replace);

// `noted_generation` is the manager's `session_generation` as the caller read it when it began.
asio::awaitable<BridgeOutcome> reactivate_bridge_session(std::shared_ptr<BridgeManager> manager,
                                                         StoredCredentials record,
                                                         std::uint64_t noted_generation);

// Fails when a drain happened since `noted_generation` was read or the bridge is draining.
asio::awaitable<BridgeOutcome> check_session_unchanged(std::shared_ptr<BridgeManager> manager,
                                                       std::uint64_t noted_generation);

// Builds a session from the record and makes it the active one; on failure the bridge ends
// signed out. The record is wiped either way. The caller holds `activation_lock`.
asio::awaitable<BridgeOutcome> prove_bridge_activation(std::shared_ptr<BridgeManager> manager,
                                                       StoredCredentials record);

// Refuses new requests and activations, waits (up to the drain limit) for the requests in
// flight and wipes the active session. The bridge stays draining until a caller moves on.
asio::awaitable<void> drain_bridge(std::shared_ptr<BridgeManager> manager);

// Leaves the bridge signed out, dropping the manager's reference to the session.
asio::awaitable<void> deactivate_bridge(std::shared_ptr<BridgeManager> manager);

// Copies the active session's cached passphrases into `record` where it has none for a vault,
// when the session belongs to the record's account. Never overwrites an entry.
asio::awaitable<void> refresh_bridge_vault_access(std::shared_ptr<BridgeManager> manager,
                                                  StoredCredentials& record);

}  // namespace velmor::app

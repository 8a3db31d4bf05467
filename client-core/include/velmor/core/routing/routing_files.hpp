#pragma once
// The routing state's files and the process-wide routing lock.
//
// Each account on the installation has its own sealed file, `client_routing.account.<digest>.enc`
// in the program's folder, named from the stored session once per hold of the routing lock, so
// the state follows the account that is signed in and one operation reads and writes one file,
// even when the sign-in changes while it runs. `client_routing.v2.enc` (sealed the same way) and
// `client_routing.json` (plain) are older forms: read only to create a missing account file,
// never written, moved or deleted.
//
// The state is never cached. Every operation that changes it loads it, changes it and saves it
// under one hold of the routing lock.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/core/async/breakable_mutex.hpp"
#include "velmor/core/routing/routing_state.hpp"
#include "velmor/core/routing/switchboard_secret_source.hpp"

namespace velmor {

inline constexpr std::string_view kLegacySealedRoutingFileName = "client_routing.v2.enc";
inline constexpr std::string_view kLegacyPlainRoutingFileName = "client_routing.json";
inline constexpr std::string_view kRoutingLockPoisonedText = "local MCP routing lock was poisoned";

// A hold of the process-wide routing lock. A holder that is unwound by an exception while it
// holds the lock leaves it poisoned: from then on every attempt to take it fails. The hold also
// keeps the account file that its operation works on: named at the first load or save under it,
// and the same for every later one.
class RoutingLockGuard {
 public:
  explicit RoutingLockGuard(BreakableLock lock) : lock_(std::move(lock)) {}
  RoutingLockGuard(RoutingLockGuard&&) noexcept = default;
  RoutingLockGuard& operator=(RoutingLockGuard&&) = delete;

  // The signed-in account's routing file, as named the first time under this hold.
  Result<std::filesystem::path> account_file() const;

 private:
  BreakableLock lock_;
  mutable std::optional<std::filesystem::path> account_file_;
};

// Takes the routing lock (blocking; not re-entrant). Fails with "local MCP routing lock was
// poisoned" once a holder ended abnormally.
Result<RoutingLockGuard> lock_routing_state();

// The signed-in account's routing file. "Sign in first" without a stored session; the loader's,
// the token reader's or the digest's text otherwise. Creates nothing.
Result<std::filesystem::path> account_routing_path();
// The routing file of the account with identity digest `account_digest`. Creates nothing.
Result<std::filesystem::path> account_routing_path_for(std::string_view account_digest);

// The normalised state of the hold's account file; the default state of the account vault id
// when its file does not exist. Any other failure to examine, read, open or parse the file is an
// error, so that a later save can never write defaults over the user's real bindings.
Result<RoutingState> load_routing_state(const RoutingLockGuard& held,
                                        std::string_view account_vault_id,
                                        const SwitchboardSecretSource& secret_source);

// Seals `state` unchanged (no normalisation) and replaces the hold's account file atomically.
Status<> save_routing_state(const RoutingLockGuard& held, const RoutingState& state,
                            const SwitchboardSecretSource& secret_source);

// Makes sure the signed-in account has a routing file: migrated from the sealed older file,
// else from the plain older file, else the defaults, kept to `owned_vault_ids`. Takes the lock.
Status<> ensure_routing_file(std::string_view account_vault_id,
                             const std::vector<std::string>& owned_vault_ids,
                             const SwitchboardSecretSource& secret_source);

// After the service confirmed the deletion of `deleted_vault_id`: moves what pointed at it to
// `replacement_vault_id` and returns the saved state. Takes the lock.
Result<RoutingState> reroute_after_vault_deletion(std::string_view replacement_vault_id,
                                                  std::string_view deleted_vault_id,
                                                  const SwitchboardSecretSource& secret_source);

// The signed-in account's identity digest (stored gateway and the `sub` of its access token),
// which also scopes route ids. "Sign in first" without a stored session.
Result<std::string> signed_in_account_digest();

}  // namespace velmor

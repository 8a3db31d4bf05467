/*
 * Makes a vault usable for routing again by proving its passphrase, making sure of the recovery
 * PIN and uploading a capsule. repair_vault_for_routing checks the input, loads the sign-in and
 * runs repair_blocking off the coroutine, then reactivates the bridge with the session that step
 * returns. The account epoch and the session generation, both noted at the start, keep a repair
 * begun under one sign-in from being applied to another.
 */
#include "velmor/app/vaults/vault_repair.hpp"

#include <algorithm>
#include <optional>

#include "velmor/app/bridge/bridge_activation.hpp"
#include "velmor/app/client/account_vault_requests.hpp"
#include "velmor/app/client/authenticated_request.hpp"
#include "velmor/app/session/account_epoch.hpp"
#include "velmor/app/session/session_change_guard.hpp"
#include "velmor/app/status/status_refresh.hpp"
#include "velmor/app/vaults/bridge_vault_steps.hpp"
#include "velmor/app/vaults/recovery_pin_step.hpp"
#include "velmor/app/vaults/vault_session.hpp"
#include "velmor/base/unicode_whitespace.hpp"
#include "velmor/core/async/runtime.hpp"
#include "velmor/core/routing/vault_id.hpp"
#include "velmor/core/service/service_endpoints.hpp"

namespace velmor::app {
namespace {

// Vaults beyond the first ten of the account's list are never routed.
constexpr std::size_t kRoutableVaults = 10;

bool blank(std::string_view text) {
  return trim_unicode_whitespace(text).empty();
}

Status<> check_vault_on_account(const StoredCredentials& session, std::string_view vault_id) {
  VELMOR_ASSIGN_OR_RETURN(auto vaults, fetch_vault_list(session));
  // Keeps the search inside a short list: with 3 vaults all 3 are searched, with 14 only the first
  // 10, so the eleventh is reported as not on the account.
  const auto routable = std::min(vaults.size(), kRoutableVaults);
  const bool listed = std::any_of(vaults.begin(), vaults.begin() + routable,
                                  [&](const auto& v) { return same_vault_id(v.id, vault_id); });
  if (!listed) return err(ClientError::text(kVaultNotOnAccountText));
  return {};
}

// The repair proper, on the blocking pool: admission, recovery PIN, capsule, and the passphrase
// saved when the device remembers passphrases. Gives the session for the bridge.
Result<StoredCredentials> repair_blocking(StoredCredentials session,
                                          const VaultRepairRequest& request) {
  const std::string_view vault_id = request.vault_id;
  // The account is read first: a failure there leaves the vault as it was on the service.
  VELMOR_ASSIGN_OR_RETURN(const nlohmann::json account,
                          authenticated_get_json(session, endpoints::kMe));
  VELMOR_RETURN_IF_ERROR(check_vault_on_account(session, vault_id));
  // The passphrase is proven before the PIN and capsule steps, so a wrong one ends the repair
  // before either runs.
  VELMOR_RETURN_IF_ERROR(require_vault_admission(session, vault_id, request.passphrase.view()));
  VELMOR_RETURN_IF_ERROR(ensure_recovery_pin(session, account, request.pin.view()));
  VELMOR_RETURN_IF_ERROR(
      upload_vault_capsule(session, vault_id, request.passphrase.view(), request.pin.view()));
  const std::string spelled = session_spelling_of(session, vault_id);
  // Done on the session in memory whatever the device remembers, because the bridge is reactivated
  // with it and needs the passphrase.
  remember_vault_passphrase(session, spelled, request.passphrase.view());
  // An empty vault_passphrase marks a device that does not remember passphrases, so nothing is
  // written to the stored session.
  if (session.vault_passphrase.empty()) return session;
  // Applied to the record as reloaded, whose spelling of the vault id may differ from the
  // request's.
  auto remember = [&](StoredCredentials& reloaded) {
    remember_vault_passphrase(reloaded, session_spelling_of(reloaded, vault_id),
                              request.passphrase.view());
  };
  return update_session_if_unchanged(session, remember);
}

}  // namespace

asio::awaitable<Result<ClientStatus>> repair_vault_for_routing(
    std::shared_ptr<BridgeManager> bridge, VaultRepairRequest request) {
  StatusEnvironment environment = std::move(request.environment);
  // Both numbers are read before the first suspension; taken later, they could already belong to a
  // new sign-in.
  const std::uint64_t epoch = account_epoch();
  const std::uint64_t generation = bridge->session_generation.load();
  // Text made of whitespace alone counts as missing here and for the passphrase.
  if (blank(request.vault_id)) co_return err(ClientError::text(kChooseVaultToRepairText));
  if (blank(request.passphrase.view()))
    co_return err(ClientError::text(kRepairPassphraseMissingText));
  if (!is_recovery_pin_form(request.pin.view()))
    co_return err(ClientError::text(kRepairPinFormText));
  VELMOR_CO_RETURN_IF_ERROR(check_vault_id(request.vault_id));

  VELMOR_CO_ASSIGN_OR_RETURN(
      StoredCredentials session,
      co_await load_sign_in_with_bridge_passphrases(bridge, kSignInBeforeRepairText));

  // Shared so that the secrets can be let go as soon as the step ends, on failure as well as on
  // success.
  auto shared = std::make_shared<VaultRepairRequest>(std::move(request));
  auto step = [session = std::move(session), shared]() mutable {
    return repair_blocking(std::move(session), *shared);
  };
  Result<StoredCredentials> repaired = co_await run_blocking(std::move(step));
  // The PIN and passphrase are not needed further.
  shared.reset();
  if (!repaired) co_return err(std::move(repaired).error());
  // The service side of the repair is done by now and stays; only the bridge is left as it was.
  if (account_epoch() != epoch) co_return err(ClientError::text(kRepairSignInChangedText));

  VELMOR_CO_RETURN_IF_ERROR(
      co_await reactivate_bridge_session(bridge, std::move(*repaired), generation));
  Result<ClientStatus> refreshed = co_await refresh_status_on_pool(std::move(environment));
  co_return refreshed;
}

}  // namespace velmor::app

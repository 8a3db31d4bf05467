/*
 * Changes a vault's password on the service, then brings the saved session, the recovery capsule
 * and the bridge into line with it. change_vault_passphrase checks the input, runs change_blocking
 * off the coroutine, reads the stored session again and reactivates the bridge with a record
 * merged from the old and new sessions. Once the service has made the change, a failed save or
 * recovery step becomes a warning, which is reported only after the bridge has the new password.
 */
#include "velmor/app/vaults/vault_passphrase_change.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <variant>

#include "velmor/app/bridge/bridge_activation.hpp"
#include "velmor/app/client/account_vault_requests.hpp"
#include "velmor/app/client/authenticated_request.hpp"
#include "velmor/app/session/account_epoch.hpp"
#include "velmor/app/session/session_change_guard.hpp"
#include "velmor/app/vaults/bridge_vault_steps.hpp"
#include "velmor/app/vaults/recovery_pin_step.hpp"
#include "velmor/app/vaults/vault_request.hpp"
#include "velmor/app/vaults/vault_session.hpp"
#include "velmor/base/json_string.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/core/async/runtime.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/core/routing/vault_id.hpp"
#include "velmor/core/service/service_endpoints.hpp"

namespace velmor::app {
namespace {

// Each envelope is sealed under its own label, so the old and new passwords must stay paired with
// theirs.
constexpr std::string_view kNewPasswordLabel = "POST /api/v1/vaults/passphrase:new";
constexpr std::string_view kOldPasswordLabel = "POST /api/v1/vaults/passphrase:old";
// Applies to the new password alone and counts Unicode scalar values; the old one is sent whatever
// its length.
constexpr std::size_t kMinimumPasswordLength = 8;

ClientError prefixed(std::string_view prefix, const ClientError& error) {
  return ClientError(std::string(prefix) + error.message());
}

// Whether the account record says the account has a recovery PIN.
bool account_has_recovery_pin(const nlohmann::json& account) {
  // Only a JSON true counts. A missing member, the string "true" or the number 1 all mean no PIN,
  // and the change then sets the given PIN instead of verifying it.
  if (!account.is_object()) return false;
  auto it = account.find("has_passcode");
  return it != account.end() && it->is_boolean() && it->get<bool>();
}

// The change request. Gives nothing when the service made the change (or the new password now
// opens the vault after an unknown outcome), else the text that ends the command.
Status<> send_password_change(const StoredCredentials& session,
                              const VaultPassphraseChangeRequest& request) {
  const std::string_view vault_id = request.vault_id;
  VELMOR_ASSIGN_OR_RETURN(std::string old_envelope,
                          seal_passphrase_for_account(
                              session, vault_id, request.old_passphrase.view(), kOldPasswordLabel));
  auto new_envelope = seal_passphrase_for_account(session, vault_id, request.new_passphrase.view(),
                                                  kNewPasswordLabel);
  // The first envelope is a plain string, which does not clear its memory when destroyed, so this
  // early return has to wipe it by hand.
  if (!new_envelope) {
    wipe_plain_string(old_envelope);
    return err(std::move(new_envelope).error());
  }
  // The envelopes travel only in the body, written straight into wiped memory.
  const SecretString body = secret_json_object(
      {{"new_password_envelope", *new_envelope}, {"old_password_envelope", old_envelope}});
  // Wiped only after the body has been built from both, and before the request, so the plain
  // copies do not linger while the service is awaited.
  wipe_plain_string(*new_envelope);
  wipe_plain_string(old_envelope);
  auto changed = authenticated_post_body_outcome(
      session, vault_path(vault_id, endpoints::kVaultPassphraseSuffix), body);
  if (changed) return {};
  PostFailure failure = std::move(changed).error();
  // A failure with a known outcome is final and is returned as it is. Only a lost outcome is worth
  // testing with the new password.
  if (!failure.outcome_unknown) return err(std::move(failure.error));
  // The change may have reached the service: it counts as made when the new password itself
  // opens the vault. The account unlock would admit whatever the password, so it proves nothing.
  VaultAdmission confirmed =
      admit_vault_with_passphrase(session, vault_id, request.new_passphrase.view());
  // Any other answer leaves the change unconfirmed. The text then carries the message of the
  // failed request, not that of the test.
  if (std::holds_alternative<VaultAdmitted>(confirmed)) return {};
  return err(prefixed(kPasswordChangeUnconfirmedPrefix, failure.error));
}

// The change on the blocking pool (from the account check to the recovery capsule). Gives the
// warning of a follow-up on this device that failed after the change was made.
Result<std::optional<std::string>> change_blocking(const VaultPassphraseChangeRequest& request) {
  const std::string_view vault_id = request.vault_id;
  VELMOR_ASSIGN_OR_RETURN(StoredCredentials session,
                          load_session_for_vault_command(kSignInBeforePasswordChangeText));
  VELMOR_ASSIGN_OR_RETURN(const nlohmann::json account,
                          authenticated_get_json(session, endpoints::kMe));
  // Stays false for an account without a recovery PIN, which makes prepare_vault_recovery set the
  // PIN before it uploads the capsule.
  bool pin_verified = false;
  if (account_has_recovery_pin(account)) {
    // Verified before the change is sent, so a wrong PIN leaves the vault's password as it was.
    VELMOR_ASSIGN_OR_RETURN(const bool valid, verify_recovery_pin(session, request.pin.view()));
    if (!valid) return err(ClientError::text(kPasswordChangePinRejectedText));
    pin_verified = true;
  }
  VELMOR_RETURN_IF_ERROR(send_password_change(session, request));

  std::optional<std::string> warning;
  // A device that keeps no passphrase for this vault is not made to start keeping one.
  if (session_keeps_passphrase(session, vault_id)) {
    auto remember = [&](StoredCredentials& reloaded) {
      // The id is looked up again in the reloaded record, since the same vault may be spelled
      // differently there than in the request.
      remember_vault_passphrase_change(session_spelling_of(reloaded, vault_id),
                                       request.new_passphrase.view(), reloaded);
    };
    auto saved = update_session_if_unchanged(session, remember);
    if (!saved) warning = prefixed(kPasswordNotRememberedPrefix, saved.error()).message();
  }
  auto prepared = prepare_vault_recovery(session, vault_id, request.new_passphrase.view(),
                                         request.pin.view(), pin_verified);
  // Kept as a warning rather than returned as an error, because the caller must still give the
  // bridge the new password.
  if (!prepared) warning = prefixed(kRecoveryNotPreparedPrefix, prepared.error()).message();
  return warning;
}

// A different install, gateway or selected vault means that the device signed in again or moved to
// another vault during the change; the record must then not reach the bridge.
bool same_device_sign_in(const StoredCredentials& a, const StoredCredentials& b) {
  return a.install_id == b.install_id && a.gateway_url == b.gateway_url && a.vault_id == b.vault_id;
}

// The record the bridge is reactivated with: the stored session, completed with the passphrases
// of the starting session that it lacks, and the new password for the changed vault.
StoredCredentials bridge_record(StoredCredentials reloaded, const StoredCredentials& starting,
                                std::string_view vault_id, std::string_view new_passphrase) {
  // With A, B and C in the starting session, B in the stored one and C changed, the result takes A
  // from the starting session, keeps the stored B and gets the new password for C. The starting
  // entry for C is skipped because it is the old password.
  for (const auto& [saved_id, passphrase] : starting.vault_passphrases) {
    if (same_vault_id(saved_id.view(), vault_id)) continue;
    if (has_saved_passphrase_entry(reloaded, saved_id.view())) continue;
    passphrase_map_assign(reloaded.vault_passphrases, saved_id.view(), passphrase.view());
  }
  remember_vault_passphrase(reloaded, session_spelling_of(reloaded, vault_id), new_passphrase);
  return reloaded;
}

}  // namespace

Status<> prepare_vault_recovery(const StoredCredentials& session, std::string_view vault_id,
                                std::string_view passphrase, std::string_view pin,
                                bool pin_verified) {
  // The PIN has to be in place before the capsule is uploaded with it; if setting it fails,
  // nothing is uploaded.
  if (!pin_verified) {
    VELMOR_RETURN_IF_ERROR(set_recovery_pin_request(session, pin));
  }
  return upload_vault_capsule(session, vault_id, passphrase, pin);
}

asio::awaitable<Result<ClientStatus>> change_vault_passphrase(
    std::shared_ptr<BridgeManager> bridge, VaultPassphraseChangeRequest request) {
  // Taken out first, because the request is moved away below while the status at the end still
  // needs the environment.
  StatusEnvironment environment = std::move(request.environment);
  // Noted before the first suspension and handed to the reactivation, so the bridge's session can
  // be compared with the one the change began under.
  const std::uint64_t generation = bridge->session_generation.load();
  if (count_scalar_values(request.new_passphrase.view()) < kMinimumPasswordLength) {
    co_return err(ClientError::text(kVaultPasswordTooShortText));
  }
  if (!is_recovery_pin_form(request.pin.view())) {
    co_return err(ClientError::text(kPasswordChangePinFormText));
  }
  VELMOR_CO_RETURN_IF_ERROR(check_vault_id(request.vault_id));
  VELMOR_CO_ASSIGN_OR_RETURN(
      StoredCredentials starting,
      co_await load_sign_in_with_bridge_passphrases(bridge, kSignInBeforePasswordChangeText));

  // Shared because both the blocking step and the later merge need the vault id and the new
  // password.
  auto shared = std::make_shared<VaultPassphraseChangeRequest>(std::move(request));
  auto change = [shared] { return change_blocking(*shared); };
  VELMOR_CO_ASSIGN_OR_RETURN(std::optional<std::string> changed,
                             co_await run_blocking(std::move(change)));

  // Read again because change_blocking may have saved the new password, and the sign-in may have
  // changed meanwhile.
  auto reload = [] { return load_stored_credentials(); };
  VELMOR_CO_ASSIGN_OR_RETURN(auto reloaded, co_await run_blocking(std::move(reload)));
  if (!reloaded.has_value()) co_return err(ClientError::text(kSignInAfterPasswordChangeText));
  if (!same_device_sign_in(*reloaded, starting)) {
    co_return err(ClientError::text(kPasswordChangedOtherAccountText));
  }
  StoredCredentials record = bridge_record(std::move(*reloaded), starting, shared->vault_id,
                                           shared->new_passphrase.view());
  // Drops this coroutine's hold on the passwords and the PIN before it waits for the bridge; the
  // record built above was the last use.
  shared.reset();
  VELMOR_CO_RETURN_IF_ERROR(
      co_await reactivate_bridge_session(bridge, std::move(record), generation));
  // The password is changed and the bridge has moved by now, yet the command still ends with the
  // warning's text in place of a status.
  if (changed.has_value()) co_return err(ClientError(std::move(*changed)));

  Result<ClientStatus> refreshed = co_await refresh_status_on_pool(std::move(environment));
  co_return refreshed;
}

}  // namespace velmor::app

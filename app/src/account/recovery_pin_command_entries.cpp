// The page commands of the recovery PIN: set and verify it, reset the account password and
// unlock a vault with it, and send an application to a vault (which may need the PIN).
#include <asio/awaitable.hpp>
#include <optional>
#include <utility>

#include "velmor/app/account/app_vault_assignment.hpp"
#include "velmor/app/account/pin_recovery.hpp"
#include "velmor/app/account/recovery_pin.hpp"
#include "velmor/app/bridge/bridge_activation.hpp"
#include "velmor/app/commands/command_table.hpp"
#include "velmor/core/records/stored_session.hpp"

namespace velmor::app {
namespace {

asio::awaitable<CommandAnswer> client_set_passcode(CommandCall call) {
  // A missing or unusable argument ends the coroutine here, before any work is queued.
  VELMOR_CO_ASSIGN_OR_RETURN(auto pin, call.arguments().secret_text("passcode"));
  // The closure owns the PIN and a copy of the environment, so the blocking work borrows nothing
  // from `call`.
  auto body = [pin = std::move(pin), environment = call.context().environment] {
    return answer_client_status(set_recovery_pin(pin.view(), environment));
  };
  co_return co_await run_on_blocking_pool(std::move(body));
}

asio::awaitable<CommandAnswer> client_verify_passcode(CommandCall call) {
  VELMOR_CO_ASSIGN_OR_RETURN(auto pin, call.arguments().secret_text("passcode"));
  // The return type is spelled out because the error and the answer come from different helpers,
  // and a lambda cannot deduce one type from two.
  auto body = [pin = std::move(pin)]() -> CommandAnswer {
    auto valid = verify_stored_recovery_pin(pin.view());
    // An error means the check could not be made; a PIN that was checked and refused is answered
    // as false.
    if (!valid) return err(valid.error().message());
    return answer_bool(*valid);
  };
  co_return co_await run_on_blocking_pool(std::move(body));
}

asio::awaitable<CommandAnswer> client_reset_passphrase_with_passcode(CommandCall call) {
  const auto args = call.arguments();
  VELMOR_CO_ASSIGN_OR_RETURN(auto email, args.text("email"));
  VELMOR_CO_ASSIGN_OR_RETURN(auto pin, args.secret_text("passcode"));
  VELMOR_CO_ASSIGN_OR_RETURN(auto new_password, args.secret_text("newPassphrase"));
  VELMOR_CO_ASSIGN_OR_RETURN(auto gateway, args.text("gatewayUrl"));
  // The four page values are gathered into one request that is moved along whole, so the secrets
  // are not copied on the way.
  PinPasswordReset request{.email = std::move(email),
                           .pin = std::move(pin),
                           .new_password = std::move(new_password),
                           .gateway_url = std::move(gateway)};
  // The lambda is mutable because it moves the request out when it runs, which makes it good for a
  // single call.
  auto body = [request = std::move(request),
               default_gateway =
                   default_gateway_of(call.context().environment)]() mutable -> CommandAnswer {
    auto reset = reset_password_with_recovery_pin(std::move(request), default_gateway);
    // Only the message text reaches the page; success carries no data and is answered with null.
    if (!reset) return err(reset.error().message());
    return answer_null();
  };
  co_return co_await run_on_blocking_pool(std::move(body));
}

asio::awaitable<CommandAnswer> client_unlock_vault_by_pin(CommandCall call) {
  const auto args = call.arguments();
  VELMOR_CO_ASSIGN_OR_RETURN(auto vault_id, args.text("vaultId"));
  VELMOR_CO_ASSIGN_OR_RETURN(auto pin, args.secret_text("passcode"));
  auto body = [vault_id = std::move(vault_id), pin = std::move(pin)]() -> CommandAnswer {
    auto unlocked = unlock_vault_by_pin_request(vault_id, pin.view());
    if (!unlocked) return err(unlocked.error().message());
    // The answer is the vault id returned by the unlock, which can be the one named by the service
    // and not the argument.
    return answer_text(*unlocked);
  };
  co_return co_await run_on_blocking_pool(std::move(body));
}

asio::awaitable<CommandAnswer> client_assign_app_vault(CommandCall call) {
  const auto args = call.arguments();
  VELMOR_CO_ASSIGN_OR_RETURN(auto app_id, args.text("appId"));
  VELMOR_CO_ASSIGN_OR_RETURN(auto vault_id, args.text("vaultId"));
  // The PIN may be null here. admit_vault_for_app looks at it only when neither the account secret
  // nor a saved passphrase is held.
  VELMOR_CO_ASSIGN_OR_RETURN(auto pin, args.secret_text_or_null("passcode"));

  // The credential store may take its time: the record is read on the blocking pool.
  auto loaded = co_await load_stored_sign_in();
  // Two separate outcomes: the store could not be read, or it was read and holds no sign-in.
  if (!loaded) co_return err(loaded.error().message());
  if (!loaded->has_value()) co_return err(std::string(kAssignSignedOutText));
  StoredCredentials record = std::move(**loaded);
  // Passphrases only the live bridge knows are used in memory; the record is not saved.
  if (call.context().bridge) co_await refresh_bridge_vault_access(call.context().bridge, record);

  // The closure takes over the record and all arguments, so it can run on another thread after
  // this coroutine has suspended.
  auto body = [record = std::move(record), app_id = std::move(app_id),
               vault_id = std::move(vault_id), pin = std::move(pin),
               environment = call.context().environment]() -> CommandAnswer {
    return answer_client_status(assign_app_to_vault(record, app_id, vault_id, pin, environment));
  };
  co_return co_await run_on_blocking_pool(std::move(body));
}

}  // namespace

// Each row ties the name the page calls to its handler, so a changed name must be changed on the
// page too. The assignment is the one row marked run_time: its handler awaits the sign-in and the
// bridge before handing its blocking part to the pool.
std::vector<CommandEntry> recovery_pin_command_entries() {
  return {
      {"client_set_passcode", CommandRuns::pool, client_set_passcode, nullptr},
      {"client_verify_passcode", CommandRuns::pool, client_verify_passcode, nullptr},
      {"client_reset_passphrase_with_passcode", CommandRuns::pool,
       client_reset_passphrase_with_passcode, nullptr},
      {"client_unlock_vault_by_pin", CommandRuns::pool, client_unlock_vault_by_pin, nullptr},
      {"client_assign_app_vault", CommandRuns::run_time, client_assign_app_vault, nullptr},
  };
}

}  // namespace velmor::app

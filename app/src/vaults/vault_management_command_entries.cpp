// The page commands that manage existing vaults: rename, delete, reset, repair for routing and
// the vault password change.
#include <asio/awaitable.hpp>

#include "velmor/app/commands/command_table.hpp"
#include "velmor/app/vaults/vault_deletion.hpp"
#include "velmor/app/vaults/vault_passphrase_change.hpp"
#include "velmor/app/vaults/vault_rename.hpp"
#include "velmor/app/vaults/vault_repair.hpp"
#include "velmor/app/vaults/vault_reset.hpp"

namespace velmor::app {
namespace {

// Each argument is read before any work starts, and one that cannot be read ends the command with
// its error. The body owns the strings and a copy of the environment because it runs on the pool,
// apart from this coroutine's locals.
asio::awaitable<CommandAnswer> client_rename_vault(CommandCall call) {
  const auto args = call.arguments();
  VELMOR_CO_ASSIGN_OR_RETURN(auto vault_id, args.text("vaultId"));
  VELMOR_CO_ASSIGN_OR_RETURN(auto display_name, args.text("displayName"));
  auto body = [vault_id = std::move(vault_id), display_name = std::move(display_name),
               environment = call.context().environment]() -> CommandAnswer {
    return answer_client_status(rename_vault_blocking(vault_id, display_name, environment));
  };
  co_return co_await run_on_blocking_pool(std::move(body));
}

asio::awaitable<CommandAnswer> client_delete_vault(CommandCall call) {
  const auto args = call.arguments();
  VELMOR_CO_ASSIGN_OR_RETURN(auto vault_id, args.text("vaultId"));
  // The page sends a PIN or a password under this one key, and proofKind says which. When
  // proofKind is null, the deletion treats the secret as a PIN.
  VELMOR_CO_ASSIGN_OR_RETURN(auto pin_or_password, args.secret_text("passcode"));
  VELMOR_CO_ASSIGN_OR_RETURN(auto proof_kind, args.text_or_null("proofKind"));
  VaultDeletionRequest request;
  request.vault_id = std::move(vault_id);
  request.pin_or_password = std::move(pin_or_password);
  request.proof_kind = std::move(proof_kind);
  // A shared_ptr of its own keeps the manager alive while the deletion is suspended on the pool
  // and on the bridge.
  std::shared_ptr<BridgeManager> bridge = call.context().bridge;
  Result<ClientStatus> status = co_await delete_vault_beside_bridge(
      std::move(bridge), std::move(request), call.context().environment);
  co_return answer_client_status(std::move(status));
}

// Takes no bridge: the whole reset is one blocking call, so it goes to the pool like the rename.
asio::awaitable<CommandAnswer> client_reset_vault(CommandCall call) {
  const auto args = call.arguments();
  VELMOR_CO_ASSIGN_OR_RETURN(auto vault_id, args.text("vaultId"));
  VELMOR_CO_ASSIGN_OR_RETURN(auto passphrase, args.secret_text("passphrase"));
  VELMOR_CO_ASSIGN_OR_RETURN(auto proof_kind, args.text_or_null("proofKind"));
  VaultResetRequest request;
  request.vault_id = std::move(vault_id);
  request.passphrase = std::move(passphrase);
  request.proof_kind = std::move(proof_kind);
  // Mutable so that the request, which holds the passphrase, can be moved on into the reset rather
  // than copied.
  auto body = [request = std::move(request),
               environment = call.context().environment]() mutable -> CommandAnswer {
    return answer_client_status(reset_vault_blocking(std::move(request), environment));
  };
  co_return co_await run_on_blocking_pool(std::move(body));
}

// Stays a coroutine rather than a single pool job, because the repair alternates between blocking
// steps and awaiting the bridge. The environment travels inside the request here, while the
// deletion takes it as a separate argument.
asio::awaitable<CommandAnswer> client_repair_vault_for_routing(CommandCall call) {
  const auto args = call.arguments();
  VELMOR_CO_ASSIGN_OR_RETURN(auto vault_id, args.text("vaultId"));
  VELMOR_CO_ASSIGN_OR_RETURN(auto passphrase, args.secret_text("passphrase"));
  VELMOR_CO_ASSIGN_OR_RETURN(auto pin, args.secret_text("passcode"));
  VaultRepairRequest request;
  request.vault_id = std::move(vault_id);
  request.passphrase = std::move(passphrase);
  request.pin = std::move(pin);
  request.environment = call.context().environment;
  std::shared_ptr<BridgeManager> bridge = call.context().bridge;
  Result<ClientStatus> status = co_await repair_vault_for_routing(bridge, std::move(request));
  co_return answer_client_status(std::move(status));
}

// The old and new passphrases have the same type, so swapping them would compile; the keys and
// fields must stay paired. The passcode key carries only the recovery PIN here, whose form
// change_vault_passphrase checks.
asio::awaitable<CommandAnswer> client_change_vault_passphrase(CommandCall call) {
  const auto args = call.arguments();
  VELMOR_CO_ASSIGN_OR_RETURN(auto vault_id, args.text("vaultId"));
  VELMOR_CO_ASSIGN_OR_RETURN(auto old_passphrase, args.secret_text("oldPassphrase"));
  VELMOR_CO_ASSIGN_OR_RETURN(auto new_passphrase, args.secret_text("newPassphrase"));
  VELMOR_CO_ASSIGN_OR_RETURN(auto pin, args.secret_text("passcode"));
  VaultPassphraseChangeRequest request;
  request.vault_id = std::move(vault_id);
  request.old_passphrase = std::move(old_passphrase);
  request.new_passphrase = std::move(new_passphrase);
  request.pin = std::move(pin);
  request.environment = call.context().environment;
  std::shared_ptr<BridgeManager> bridge = call.context().bridge;
  Result<ClientStatus> status = co_await change_vault_passphrase(bridge, std::move(request));
  co_return answer_client_status(std::move(status));
}

}  // namespace

// The names are what the page calls, so they must match its spelling. The second column has to
// agree with the handler: rename and reset hand all their work to run_on_blocking_pool and are
// marked pool, while the three that await the bridge are marked run_time.
std::vector<CommandEntry> vault_management_command_entries() {
  return {
      {"client_rename_vault", CommandRuns::pool, client_rename_vault, nullptr},
      {"client_delete_vault", CommandRuns::run_time, client_delete_vault, nullptr},
      {"client_reset_vault", CommandRuns::pool, client_reset_vault, nullptr},
      {"client_repair_vault_for_routing", CommandRuns::run_time, client_repair_vault_for_routing,
       nullptr},
      {"client_change_vault_passphrase", CommandRuns::run_time, client_change_vault_passphrase,
       nullptr},
  };
}

}  // namespace velmor::app

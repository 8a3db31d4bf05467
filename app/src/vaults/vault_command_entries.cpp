// The page commands of first-vault setup, vault creation and vault unlock.
#include <asio/awaitable.hpp>

#include "velmor/app/commands/command_table.hpp"
#include "velmor/app/vaults/vault_creation_commands.hpp"
#include "velmor/app/vaults/vault_unlock.hpp"

namespace velmor::app {
namespace {

// Shared by setup and creation, so both take the same four arguments. They are read in this order,
// and the first one that fails ends the read with its error. The page's passcode argument becomes
// the pin. The initializer at the end is positional, so its order must match the struct's fields.
ArgumentResult<VaultCreationArguments> read_creation_arguments(const CommandArguments& args) {
  VELMOR_ASSIGN_OR_RETURN(auto display_name, args.text("displayName"));
  VELMOR_ASSIGN_OR_RETURN(auto user_vault_id, args.text("userVaultId"));
  VELMOR_ASSIGN_OR_RETURN(auto passphrase, args.secret_text("passphrase"));
  VELMOR_ASSIGN_OR_RETURN(auto pin, args.secret_text("passcode"));
  return VaultCreationArguments{std::move(display_name), std::move(user_vault_id),
                                std::move(passphrase), std::move(pin)};
}

// An argument error ends the coroutine before any setup work is started. A later failure travels
// inside the status result, which answer_client_status turns into the command's answer.
asio::awaitable<CommandAnswer> client_setup_primary_vault(CommandCall call) {
  VELMOR_CO_ASSIGN_OR_RETURN(auto arguments, read_creation_arguments(call.arguments()));
  Result<ClientStatus> status = co_await setup_primary_vault(
      std::move(arguments), call.context().bridge, call.context().environment);
  co_return answer_client_status(std::move(status));
}

asio::awaitable<CommandAnswer> client_create_vault(CommandCall call) {
  VELMOR_CO_ASSIGN_OR_RETURN(auto arguments, read_creation_arguments(call.arguments()));
  Result<ClientStatus> status = co_await create_vault(std::move(arguments), call.context().bridge,
                                                      call.context().environment);
  co_return answer_client_status(std::move(status));
}

// All three arguments are read before the unlock is awaited, so one that cannot be read ends the
// command with no unlock attempted.
asio::awaitable<CommandAnswer> client_unlock_vault(CommandCall call) {
  const auto args = call.arguments();
  VELMOR_CO_ASSIGN_OR_RETURN(auto vault_id, args.text("vaultId"));
  VELMOR_CO_ASSIGN_OR_RETURN(auto passphrase, args.secret_text("passphrase"));
  VELMOR_CO_ASSIGN_OR_RETURN(auto remember, args.boolean("remember"));
  Result<ClientStatus> status =
      co_await unlock_vault(std::move(vault_id), std::move(passphrase), remember,
                            call.context().bridge, call.context().environment);
  co_return answer_client_status(std::move(status));
}

}  // namespace

// All three handlers are coroutines, so they fill the third field and leave the plain handler
// null.
std::vector<CommandEntry> vault_command_entries() {
  return {
      {"client_setup_primary_vault", CommandRuns::pool, client_setup_primary_vault, nullptr},
      {"client_create_vault", CommandRuns::pool, client_create_vault, nullptr},
      {"client_unlock_vault", CommandRuns::pool, client_unlock_vault, nullptr},
  };
}

}  // namespace velmor::app

// The page commands of the data export: the account, one vault, and the delivery by e-mail.
#include "velmor/app/commands/command_table.hpp"

// The bodies are named locals: g++ 12 destroys a capturing temporary made inside a co_await
// expression twice.

#include <asio/awaitable.hpp>

#include "velmor/app/export/account_export.hpp"
#include "velmor/app/export/export_delivery.hpp"
#include "velmor/app/export/vault_export.hpp"

namespace velmor::app {
namespace {

// A saved path as a JSON string; no file as null.
CommandAnswer answer_saved(const ExportSaveOutcome& outcome) {
  // The outer level is success or failure, the inner one whether a file was written; a dialog
  // closed without a choice is therefore null, not an error.
  if (!outcome) return err(outcome.error().message());
  if (!outcome->has_value()) return answer_null();
  return answer_text(**outcome);
}

// The argument is read before any work is queued, so a bad passphrase ends the command without
// using the pool.
asio::awaitable<CommandAnswer> client_export_account(CommandCall call) {
  VELMOR_CO_ASSIGN_OR_RETURN(auto passphrase, call.arguments().secret_text("passphrase"));
  // The body owns the dialog handle and the passphrase by value and keeps no reference to call, so
  // it can run on a pool thread by itself.
  auto body = [save = call.context().save_dialog,
               passphrase = std::move(passphrase)]() -> CommandAnswer {
    return answer_saved(export_account(save, passphrase));
  };
  co_return co_await run_on_blocking_pool(std::move(body));
}

asio::awaitable<CommandAnswer> client_export_vault(CommandCall call) {
  const auto args = call.arguments();
  VELMOR_CO_ASSIGN_OR_RETURN(auto vault_id, args.text("vaultId"));
  // Unlike the vault id, which is read as plain text, the passphrase goes through the strict
  // secret reader and is refused if its key is repeated in the message text.
  VELMOR_CO_ASSIGN_OR_RETURN(auto passphrase, args.secret_text("passphrase"));
  auto body = [save = call.context().save_dialog, vault_id = std::move(vault_id),
               passphrase = std::move(passphrase)]() -> CommandAnswer {
    return answer_saved(export_vault(save, vault_id, passphrase));
  };
  co_return co_await run_on_blocking_pool(std::move(body));
}

asio::awaitable<CommandAnswer> client_request_email_export(CommandCall call) {
  const auto args = call.arguments();
  VELMOR_CO_ASSIGN_OR_RETURN(auto passphrase, args.secret_text("passphrase"));
  VELMOR_CO_ASSIGN_OR_RETURN(auto entries, args.secret_text_map("vaultPassphrases"));
  VaultPassphraseMap vault_passphrases;
  // Map keys are const, so each id is copied into a SecretString, while the secret itself is moved
  // out of entries.
  for (auto& [vault_id, secret] : entries) {
    vault_passphrases.emplace(SecretString(vault_id), std::move(secret));
  }
  // The lambda is mutable because the captured map is wiped inside it.
  auto body = [passphrase = std::move(passphrase),
               vault_passphrases = std::move(vault_passphrases)]() mutable -> CommandAnswer {
    auto reply = request_email_export(passphrase, vault_passphrases);
    // Placed before the reply is checked, so the vault passphrases are wiped whether or not the
    // request succeeded.
    wipe_passphrase_map(vault_passphrases);
    if (!reply) return err(reply.error().message());
    try {
      // dump() throws on text that is not valid UTF-8; catching it here gives the command an
      // ordinary error answer.
      return CommandJson(reply->dump());
    } catch (const nlohmann::json::exception& e) {
      return err(std::string(e.what()));
    }
  };
  co_return co_await run_on_blocking_pool(std::move(body));
}

}  // namespace

// Each entry gives a coroutine and a null immediate function, so run_command can run it and
// run_main_command answers it with an error.
std::vector<CommandEntry> export_command_entries() {
  return {
      {"client_export_account", CommandRuns::pool, client_export_account, nullptr},
      {"client_export_vault", CommandRuns::pool, client_export_vault, nullptr},
      {"client_request_email_export", CommandRuns::pool, client_request_email_export, nullptr},
  };
}

}  // namespace velmor::app

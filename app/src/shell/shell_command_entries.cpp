// The page commands of the shell, as entries of the command table: the status record, the
// presence heartbeat (on the blocking pool) and launch at login (answered at once on the main
// thread).

#include <optional>
#include <string>
#include <utility>

#include "velmor/app/commands/command_table.hpp"
#include "velmor/app/shell/presence_heartbeat.hpp"
#include "velmor/app/shell/startup_commands.hpp"
#include "velmor/app/status/status_refresh.hpp"

namespace velmor::app {
namespace {

// The argument is read before the pool job is built, so a call whose argument cannot be read gets
// an error and starts no job.
asio::awaitable<CommandAnswer> client_status_command(CommandCall call) {
  VELMOR_CO_ASSIGN_OR_RETURN(auto requested, call.arguments().text_or_null("requestedGatewayUrl"));
  // The closure owns its inputs because it outlives this statement and runs on another thread. It
  // is named and then moved, for the reason setup_steps.cpp gives about closures made inside a
  // co_await.
  auto body = [requested = std::move(requested), environment = call.context().environment] {
    return answer_client_status(collect_client_status(requested, environment));
  };
  co_return co_await run_on_blocking_pool(std::move(body));
}

// Works on the same process-wide heartbeat object that the loop started at setup uses.
asio::awaitable<CommandAnswer> client_heartbeat_command(CommandCall call) {
  VELMOR_CO_ASSIGN_OR_RETURN(auto send, call.arguments().boolean("send"));
  auto body = [send] { return answer_bool(client_heartbeat(process_presence_heartbeat(), send)); };
  co_return co_await run_on_blocking_pool(std::move(body));
}

// Shared ending of both startup commands: a failure reaches the page as its message text alone.
CommandAnswer answer_startup(Result<bool> state) {
  if (!state) return err(state.error().message());
  return answer_bool(*state);
}

// The first `*` opens the result, the second the unique_ptr; the object lives until this function
// returns.
CommandAnswer startup_enabled_wrapper(CommandCall) {
  auto autostart = program_autostart();
  if (!autostart) return err(autostart.error().message());
  return answer_startup(client_startup_enabled(**autostart));
}

// Answers with the state read back after the change, not with the value asked for.
CommandAnswer set_startup_wrapper(CommandCall call) {
  VELMOR_ASSIGN_OR_RETURN(const bool enabled, call.arguments().boolean("enabled"));
  auto autostart = program_autostart();
  if (!autostart) return err(autostart.error().message());
  return answer_startup(client_set_startup(**autostart, enabled));
}

}  // namespace

// An entry fills the handler slot that matches its CommandRuns value and leaves the other null:
// pool entries a coroutine, main entries a plain function.
std::vector<CommandEntry> shell_command_entries() {
  return {
      {"client_status", CommandRuns::pool, client_status_command, nullptr},
      {"client_heartbeat", CommandRuns::pool, client_heartbeat_command, nullptr},
      {"client_startup_enabled", CommandRuns::main, nullptr, startup_enabled_wrapper},
      {"client_set_startup", CommandRuns::main, nullptr, set_startup_wrapper},
  };
}

}  // namespace velmor::app

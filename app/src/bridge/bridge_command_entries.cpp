// The page commands of the bridge and the app routing, as entries of the command table.

#include <utility>

#include "velmor/app/bridge/bridge_commands.hpp"
#include "velmor/app/bridge/routing_commands.hpp"
#include "velmor/app/commands/command_table.hpp"

namespace velmor::app {

namespace {

// Turns either outcome into the page's answer: the status as JSON text, or the error's message
// alone, without its cause chain.
CommandAnswer answer_bridge_status(Result<BridgeStatus> status) {
  if (!status) return err(status.error().message());
  return CommandJson(serialize_bridge_status(*status));
}

asio::awaitable<CommandAnswer> bridge_status_command(CommandCall call) {
  auto status = co_await client_bridge_status(call.context().events, call.context().bridge);
  co_return answer_bridge_status(std::move(status));
}

// Answers in the same form as the status command, but fails where that one would report a stopped
// listener or a phase other than ready.
asio::awaitable<CommandAnswer> bridge_restart_command(CommandCall call) {
  auto status = co_await client_bridge_restart(call.context().events, call.context().bridge);
  co_return answer_bridge_status(std::move(status));
}

asio::awaitable<CommandAnswer> set_open_vaults_command(CommandCall call) {
  // A failed argument read ends the command here, before any work reaches the pool.
  VELMOR_CO_ASSIGN_OR_RETURN(auto vault_ids, call.arguments().texts("vaultIds"));
  // The closure owns the ids and its own copy of the environment value, because it runs on a pool
  // thread and must not depend on the call's arguments.
  auto body = [ids = std::move(vault_ids), environment = call.context().environment] {
    return answer_client_status(set_open_vaults(ids, environment));
  };
  CommandAnswer answer = co_await run_on_blocking_pool(std::move(body));
  co_return answer;
}

asio::awaitable<CommandAnswer> set_app_pinned_command(CommandCall call) {
  // Both arguments are read before the closure is built, so a bad `pinned` after a good `appId`
  // changes nothing.
  const auto args = call.arguments();
  VELMOR_CO_ASSIGN_OR_RETURN(auto app_id, args.text("appId"));
  VELMOR_CO_ASSIGN_OR_RETURN(auto pinned, args.boolean("pinned"));
  auto body = [app_id = std::move(app_id), pinned, environment = call.context().environment] {
    return answer_client_status(set_app_pinned(app_id, pinned, environment));
  };
  CommandAnswer answer = co_await run_on_blocking_pool(std::move(body));
  co_return answer;
}

asio::awaitable<CommandAnswer> rename_app_route_command(CommandCall call) {
  const auto args = call.arguments();
  VELMOR_CO_ASSIGN_OR_RETURN(auto app_id, args.text("appId"));
  VELMOR_CO_ASSIGN_OR_RETURN(auto display_name, args.text("displayName"));
  // Both texts are moved into the closure; the locals are empty shells afterwards and must not be
  // used below this point.
  auto body = [app_id = std::move(app_id), display_name = std::move(display_name),
               environment = call.context().environment] {
    return answer_client_status(rename_app_route(app_id, display_name, environment));
  };
  CommandAnswer answer = co_await run_on_blocking_pool(std::move(body));
  co_return answer;
}

asio::awaitable<CommandAnswer> remove_app_route_command(CommandCall call) {
  VELMOR_CO_ASSIGN_OR_RETURN(auto app_id, call.arguments().text("appId"));
  // The routing call blocks, so it runs on the pool while this coroutine is suspended.
  auto body = [app_id = std::move(app_id), environment = call.context().environment] {
    return answer_client_status(remove_app_route(app_id, environment));
  };
  CommandAnswer answer = co_await run_on_blocking_pool(std::move(body));
  co_return answer;
}

}  // namespace

// Ties each command name to its handler. The two bridge commands are marked run_time, as they
// await the bridge's coroutines directly; the four routing commands are marked pool and wrap plain
// blocking functions. A new handler that blocks needs the same wrapping, or it would stall a
// worker of the run time.
std::vector<CommandEntry> bridge_command_entries() {
  return {
      {"client_bridge_status", CommandRuns::run_time, bridge_status_command, nullptr},
      {"client_bridge_restart", CommandRuns::run_time, bridge_restart_command, nullptr},
      {"client_set_open_vaults", CommandRuns::pool, set_open_vaults_command, nullptr},
      {"client_set_app_pinned", CommandRuns::pool, set_app_pinned_command, nullptr},
      {"client_rename_app_route", CommandRuns::pool, rename_app_route_command, nullptr},
      {"client_remove_app_route", CommandRuns::pool, remove_app_route_command, nullptr},
  };
}

}  // namespace velmor::app

// The page commands of the shell, as entries of the command table: the status record and the
// presence heartbeat.

#include <optional>
#include <string>
#include <utility>

// g++ 12 at -O2 mistakes Asio's coroutine-frame operator new/delete pair for a mismatch in
// this file's coroutines (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "velmor/app/commands/command_table.hpp"
#include "velmor/app/shell/presence_heartbeat.hpp"
#include "velmor/app/status/status_refresh.hpp"

namespace velmor::app {
namespace {

asio::awaitable<CommandAnswer> client_status_command(CommandCall call) {
  auto requested = call.arguments().text_or_null("requestedGatewayUrl");
  if (!requested) co_return err(std::move(requested).error());
  auto body = [requested = std::move(*requested), environment = call.context().environment] {
    return answer_client_status(collect_client_status(requested, environment));
  };
  co_return co_await run_on_blocking_pool(std::move(body));
}

asio::awaitable<CommandAnswer> client_heartbeat_command(CommandCall call) {
  auto send = call.arguments().boolean("send");
  if (!send) co_return err(std::move(send).error());
  auto body = [send = *send] {
    return answer_bool(client_heartbeat(process_presence_heartbeat(), send));
  };
  co_return co_await run_on_blocking_pool(std::move(body));
}

}  // namespace

std::vector<CommandEntry> shell_command_entries() {
  return {
      {"client_status", CommandRuns::pool, client_status_command, nullptr},
      {"client_heartbeat", CommandRuns::pool, client_heartbeat_command, nullptr},
  };
}

}  // namespace velmor::app

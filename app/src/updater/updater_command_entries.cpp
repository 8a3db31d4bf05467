// The secure updater's page commands, as entries of the command table.

#include <utility>

#include "velmor/app/commands/command_table.hpp"
#include "velmor/app/commands/state_registry.hpp"
#include "velmor/app/updater/secure_updater_state.hpp"
#include "velmor/app/updater/update_check.hpp"
#include "velmor/app/updater/update_download.hpp"
#include "velmor/app/updater/update_reconciliation.hpp"

namespace velmor::app {
namespace {

constexpr std::string_view kNoAppliedUpdateText =
    "No verified applied update is waiting for a restart.";

// The recovery commands take the state from the registry, as the launch task does.
std::shared_ptr<SecureUpdaterState> registered_state(const CommandContext& context) {
  // The registry's state wins over the one in the context. The context's pointer serves when there
  // is no registry or it holds no such state. That pointer may itself be null, so both callers
  // test the result before using it.
  if (context.registry != nullptr) {
    if (auto state = context.registry->try_get<SecureUpdaterState>()) return state;
  }
  return context.updater;
}

CommandAnswer state_missing() {
  return err(std::string(kUpdaterStateUnavailableText));
}

// Answers null when the check finds no update, the serialized result when it finds one, and the
// error text when it fails. The closure captures the shared pointer by value, so the state stays
// alive while the closure runs on the pool.
asio::awaitable<CommandAnswer> check_update_command(CommandCall call) {
  auto state = call.context().updater;
  if (state == nullptr) co_return state_missing();
  // Named, not a temporary: g++ 12 destroys a closure made inside a co_await twice.
  auto body = [state]() -> CommandAnswer {
    auto checked = client_check_update(*state);
    if (!checked) return err(checked.error().message());
    if (!checked->has_value()) return answer_null();
    return CommandJson(serialize_update_check_result(**checked));
  };
  CommandAnswer answer = co_await run_on_blocking_pool(std::move(body));
  co_return answer;
}

// Unlike the other coroutines here, this one awaits the client call directly instead of wrapping
// it in a pool closure. It hands over the shared pointer itself and a context filled from the
// command's own, and answers null on success.
asio::awaitable<CommandAnswer> download_update_command(CommandCall call) {
  auto state = call.context().updater;
  if (state == nullptr) co_return state_missing();
  UpdateDownloadContext context;
  context.events = call.context().events;
  context.bridge = call.context().bridge;
  context.install_root = call.context().install_root;
  context.main_window_visible = call.context().main_window_visible;
  auto done = co_await client_download_update(state, std::move(context));
  if (!done) co_return err(done.error().message());
  co_return answer_null();
}

CommandAnswer restart_for_update_command(CommandCall call) {
  const auto& context = call.context();
  // The exchange reads and clears the flag in one step, so one applied update lets one call
  // through. With the flag true, a first call gets true and goes on, while a second gets false and
  // is refused. A null updater gives the same refusal.
  if (context.updater == nullptr || !context.updater->restart_ready.exchange(false)) {
    return err(std::string(kNoAppliedUpdateText));
  }
  if (context.restart_for_update) context.restart_for_update();
  return answer_null();
}

asio::awaitable<CommandAnswer> retry_update_telemetry_command(CommandCall call) {
  auto state = registered_state(call.context());
  if (state == nullptr) co_return state_missing();
  auto body = [state]() -> CommandAnswer {
    auto done = client_retry_update_telemetry(*state);
    if (!done) return err(done.error().message());
    return answer_null();
  };
  CommandAnswer answer = co_await run_on_blocking_pool(std::move(body));
  co_return answer;
}

asio::awaitable<CommandAnswer> update_telemetry_status_command(CommandCall call) {
  auto state = registered_state(call.context());
  if (state == nullptr) co_return state_missing();
  auto body = [state]() -> CommandAnswer {
    auto status = client_update_telemetry_status(*state);
    if (!status) return err(status.error().message());
    return CommandJson(serialize_update_recovery_status(*status));
  };
  CommandAnswer answer = co_await run_on_blocking_pool(std::move(body));
  co_return answer;
}

}  // namespace

// Each entry fills exactly one handler slot. Coroutines go in the third field and leave the fourth
// null; the plain restart function, which runs on main, does the reverse.
std::vector<CommandEntry> updater_command_entries() {
  return {
      {"client_check_update", CommandRuns::run_time, check_update_command, nullptr},
      {"client_download_update", CommandRuns::run_time, download_update_command, nullptr},
      {"client_restart_for_update", CommandRuns::main, nullptr, restart_for_update_command},
      {"client_retry_update_telemetry", CommandRuns::pool, retry_update_telemetry_command, nullptr},
      {"client_update_telemetry_status", CommandRuns::pool, update_telemetry_status_command,
       nullptr},
  };
}

}  // namespace velmor::app

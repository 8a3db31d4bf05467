#include "velmor/app/shell/setup_steps.hpp"

#include <atomic>

#include "velmor/app/bridge/bridge_commands.hpp"
#include "velmor/app/bridge/bridge_manager.hpp"
#include "velmor/app/commands/event_sink.hpp"
#include "velmor/app/shell/application.hpp"
#include "velmor/app/shell/presence_heartbeat.hpp"
#include "velmor/app/shell/web_view_event_sink.hpp"
#include "velmor/app/updater/release_install.hpp"
#include "velmor/app/updater/secure_updater_state.hpp"
#include "velmor/app/updater/update_reconciliation.hpp"
#include "velmor/core/build_info.hpp"
#include "velmor/core/records/program_paths.hpp"
#include "velmor/platform/temp_file.hpp"

namespace velmor::app {

namespace {

asio::awaitable<void> launch_reconciliation_task(std::shared_ptr<SecureUpdaterState> state,
                                                 std::string running_version,
                                                 std::filesystem::path install_root) {
  // Named, not a temporary: g++ 12 destroys a closure made inside a co_await twice.
  auto job = [state, running_version, install_root] {
    // What an earlier install left goes first: no install starts before the reconciliation ends.
    remove_install_leftovers(install_root);
    run_launch_reconciliation(*state, running_version);
    return true;
  };
  co_await run_blocking(std::move(job));
}

// One bridge-status check as the page's poll makes it; one at a time.
asio::awaitable<void> bridge_check_task(std::shared_ptr<EventSink> events,
                                        std::shared_ptr<BridgeManager> manager,
                                        std::shared_ptr<std::atomic<bool>> running) {
  auto checked = co_await client_bridge_status(std::move(events), std::move(manager));
  (void)checked;
  running->store(false);
}

std::shared_ptr<EventSink> page_events(Application& app) {
  std::shared_ptr<EventSink> events = app.state().try_get<WebViewEventSink>();
  if (events == nullptr) events = std::make_shared<NullEventSink>();
  return events;
}

void register_updater_state(Application& app) {
  app.state().manage(std::make_shared<SecureUpdaterState>());
}

// What writers killed mid-write left in the program's folder (temporary files, one of which may
// hold a key) goes at start, on the blocking pool.
asio::awaitable<void> remove_stale_temp_files_task() {
  auto job = [] {
    if (auto folder = velmor_home_dir()) platform::remove_stale_temp_files(*folder);
    return true;
  };
  co_await run_blocking(std::move(job));
}

void spawn_launch_reconciliation(Application& app) {
  app.runtime().spawn(remove_stale_temp_files_task());
  auto state = app.state().try_get<SecureUpdaterState>();
  if (state == nullptr) return;
  app.runtime().spawn(launch_reconciliation_task(std::move(state), std::string(installed_version()),
                                                 app.install_root()));
}

}  // namespace

SetupSteps program_setup_steps() {
  SetupSteps steps;
  steps.register_updater_state = register_updater_state;
  steps.spawn_launch_reconciliation = spawn_launch_reconciliation;
  steps.spawn_heartbeat = [](Application& app) {
    app.runtime().spawn(heartbeat_loop(process_presence_heartbeat()));
  };
  steps.register_bridge_manager = [](Application& app) {
    std::shared_ptr<BridgeManager> manager = new_bridge_manager();
    app.state().manage(manager);
    // The listener goes before the process ends or replaces itself.
    app.add_exit_step([&app, manager] { app.runtime().block_on(stop_bridge_listener(manager)); });
  };
  steps.spawn_bridge_start = [](Application& app) {
    auto manager = app.state().try_get<BridgeManager>();
    if (manager == nullptr) return;
    app.runtime().spawn(start_bridge_task(page_events(app), std::move(manager)));
  };
  steps.check_bridge = [running = std::make_shared<std::atomic<bool>>(false)](Application& app) {
    auto manager = app.state().try_get<BridgeManager>();
    if (manager == nullptr || running->exchange(true)) return;
    app.runtime().spawn(bridge_check_task(page_events(app), std::move(manager), running));
  };
  return steps;
}

}  // namespace velmor::app

// The updater's page commands as the dispatcher runs them: how each runs, the one-shot restart,
// and where the recovery commands find the updater state.
#include <gtest/gtest.h>

#include "velmor/app/commands/command_table.hpp"
#include "velmor/app/commands/state_registry.hpp"
#include "velmor/app/updater/secure_updater_state.hpp"
#include "velmor/core/async/runtime.hpp"
#include "velmor/platform/credential_store.hpp"
#include "velmor/testing/memory_credential_store.hpp"
#include "velmor/testing/temp_home.hpp"

namespace velmor::app {
namespace {

// Runs the updater's commands through the command table, the way a page call reaches them, with an
// empty argument object and a shared context. The restart command goes through run_main_command
// and uses the updater state in the context. The recovery status goes through run_command on a
// runtime and uses the state in the registry. The tests prepare those two places separately, so a
// command that looked in the wrong one would give a different answer.
CommandCall call_of(std::string_view name, std::shared_ptr<const CommandContext> context) {
  return CommandCall(std::string(name), nlohmann::json::object(), std::move(context));
}

TEST(UpdaterCommands, EachRunsWhereItShould) {
  const struct {
    const char* name;
    CommandRuns runs;
  } cases[] = {{"client_check_update", CommandRuns::run_time},
               {"client_download_update", CommandRuns::run_time},
               {"client_restart_for_update", CommandRuns::main},
               {"client_retry_update_telemetry", CommandRuns::pool},
               {"client_update_telemetry_status", CommandRuns::pool}};
  for (const auto& c : cases) {
    const CommandEntry* entry = find_command(c.name);
    ASSERT_NE(entry, nullptr) << c.name;
    EXPECT_EQ(entry->runs, c.runs) << c.name;
  }
}

TEST(UpdaterCommands, RestartIsOneShotAfterAnInstall) {
  auto context = std::make_shared<CommandContext>();
  context->updater = std::make_shared<SecureUpdaterState>();
  int restarts = 0;
  // Counts the calls instead of restarting, so the test can tell a refusal from a restart that was
  // started and then reported as an error.
  context->restart_for_update = [&restarts] { ++restarts; };
  const CommandEntry& entry = *find_command("client_restart_for_update");
  const std::string refused = "No verified applied update is waiting for a restart.";

  auto before = run_main_command(entry, call_of(entry.name, context));
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error(), refused);
  EXPECT_EQ(restarts, 0);

  context->updater->restart_ready = true;
  EXPECT_TRUE(run_main_command(entry, call_of(entry.name, context)).ok());
  EXPECT_EQ(restarts, 1);
  // The successful call takes the flag back, and that is why the next one is refused with the same
  // text as before any install.
  EXPECT_FALSE(context->updater->restart_ready.load());

  auto again = run_main_command(entry, call_of(entry.name, context));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), refused);
  EXPECT_EQ(restarts, 1);

  // Without an updater state there is nothing to restart into.
  auto none = std::make_shared<CommandContext>();
  none->restart_for_update = [&restarts] { ++restarts; };
  // The context has a restart callback but no updater state, and the callback must still not run.
  EXPECT_FALSE(run_main_command(entry, call_of(entry.name, none)).ok());
  EXPECT_EQ(restarts, 1);
}

TEST(UpdaterCommands, RecoveryStatusReadsTheRegisteredState) {
  testing::TempHome home;
  // The status also reads the journal from the credential store. An empty store in memory gives
  // pending_recovery false, whatever the machine's own store holds.
  platform::ScopedCredentialStoreOverride store{std::make_shared<testing::MemoryCredentialStore>()};
  StateRegistry registry;
  auto registered = std::make_shared<SecureUpdaterState>();
  registered->launch_reconciled = true;
  registered->rollback_needed = true;
  set_recovery_warning(*registered, "saved warning");
  registry.manage(registered);
  auto context = std::make_shared<CommandContext>();
  // The context holds a plain pointer, so the registry has to outlive the command.
  context->registry = &registry;
  context->updater = std::make_shared<SecureUpdaterState>();  // not the one the page sees

  Runtime runtime;
  const CommandEntry& entry = *find_command("client_update_telemetry_status");
  auto answer = runtime.block_on(run_command(entry, call_of(entry.name, context)));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->text(),
            R"({"pending_recovery":false,"warning":"saved warning","restart_ready":false,)"
            R"("launch_reconciled":true,"rollback_needed":true})");
}

}  // namespace
}  // namespace velmor::app

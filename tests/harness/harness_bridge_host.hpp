#pragma once
// What the program's setup hook builds for the bridge, for the harness's bridge subcommands: a
// run time, the bridge manager and the commands' context, with the options of the command line
// (--runtime-dir, --request-timeout-ms, --http-timeout-ms, --default-gateway, and the save
// dialog's answer --save-as PATH or --save-cancel), and the secure updater's state with its test
// settings as the `updater` subcommand takes them (--origins, --public-key, --ca-file, each set
// as the test-hook variable) and --install-root. Dropping it
// shuts down in the program's order: the listener while the run time runs, then the run time,
// then the manager.

#include <functional>
#include <memory>

#include "harness_command.hpp"
#include "velmor/app/bridge/bridge_manager.hpp"
#include "velmor/app/commands/command_table.hpp"
#include "velmor/app/updater/secure_updater_state.hpp"
#include "velmor/core/async/runtime.hpp"

namespace velmor::harness {

class BridgeHost {
 public:
  // `restart` stands in for the application's restart into an installed update.
  BridgeHost(const Args& args, std::shared_ptr<app::EventSink> events,
             std::function<void()> restart = {});
  ~BridgeHost();
  BridgeHost(const BridgeHost&) = delete;
  BridgeHost& operator=(const BridgeHost&) = delete;

  Runtime& runtime() { return *runtime_; }
  const std::shared_ptr<app::BridgeManager>& manager() const { return manager_; }
  const std::shared_ptr<const app::CommandContext>& context() const { return context_; }
  const std::shared_ptr<app::SecureUpdaterState>& updater() const { return updater_; }

 private:
  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<app::BridgeManager> manager_;
  std::shared_ptr<const app::CommandContext> context_;
  std::shared_ptr<app::SecureUpdaterState> updater_;
};

}  // namespace velmor::harness

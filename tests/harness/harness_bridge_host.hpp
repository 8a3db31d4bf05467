#pragma once
// What the program's setup hook builds for the bridge, for the harness's bridge subcommands: a
// run time, the bridge manager and the commands' context, with the options of the command line
// (--runtime-dir, --request-timeout-ms, --http-timeout-ms, --default-gateway, and the save
// dialog's answer --save-as PATH or --save-cancel). Dropping it
// shuts down in the program's order: the listener while the run time runs, then the run time,
// then the manager.

#include <memory>

#include "harness_command.hpp"
#include "velmor/app/bridge/bridge_manager.hpp"
#include "velmor/app/commands/command_table.hpp"
#include "velmor/core/async/runtime.hpp"

namespace velmor::harness {

class BridgeHost {
 public:
  BridgeHost(const Args& args, std::shared_ptr<app::EventSink> events);
  ~BridgeHost();
  BridgeHost(const BridgeHost&) = delete;
  BridgeHost& operator=(const BridgeHost&) = delete;

  Runtime& runtime() { return *runtime_; }
  const std::shared_ptr<app::BridgeManager>& manager() const { return manager_; }
  const std::shared_ptr<const app::CommandContext>& context() const { return context_; }

 private:
  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<app::BridgeManager> manager_;
  std::shared_ptr<const app::CommandContext> context_;
};

}  // namespace velmor::harness

/*
 * Runs a table command by name and blocks until its answer is ready.
 */
#include "velmor/testing/table_command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace velmor::testing {

app::CommandAnswer run_table_command(Runtime& runtime, app::CommandCall call) {
  const app::CommandEntry* entry = app::find_command(call.name());
  EXPECT_NE(entry, nullptr) << call.name();
  // EXPECT_NE records the failure but carries on, so the null entry must be stopped here.
  if (entry == nullptr) return err(std::string("no entry"));
  return runtime.block_on(app::run_command(*entry, std::move(call)));
}

}  // namespace velmor::testing

#pragma once
// A signed-in test user (the request-layer fixture) whose page commands run through the command
// table on a run time of their own, as the dispatcher starts them.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "request_fixture.hpp"
#include "velmor/app/commands/command_table.hpp"
#include "velmor/core/async/runtime.hpp"

namespace velmor::app {

class PageCommandTest : public SignedInTest {
 protected:
  void TearDown() override {
    runtime.reset();
    SignedInTest::TearDown();
  }

  CommandAnswer call(std::string_view name, nlohmann::json args = nlohmann::json::object(),
                     ExportSaveDialog save = {}) {
    const CommandEntry* entry = find_command(name);
    EXPECT_NE(entry, nullptr) << name;
    if (entry == nullptr) return err(std::string("no entry"));
    auto context = std::make_shared<CommandContext>();
    context->save_dialog = std::move(save);
    return runtime->block_on(
        run_command(*entry, CommandCall(std::string(name), std::move(args), context)));
  }

  // No session stored any more.
  void sign_out() {
    auto path = credentials_path();
    ASSERT_TRUE(path.ok());
    std::filesystem::remove(*path);
    auto loaded = load_stored_credentials();
    ASSERT_TRUE(loaded.ok());
    ASSERT_FALSE(loaded->has_value());
  }

  std::unique_ptr<Runtime> runtime = std::make_unique<Runtime>(RuntimeOptions{2, 64});
};

// The answer's JSON text, or the error text marked as such (for readable failures).
inline std::string answer_text_of(const CommandAnswer& answer) {
  return answer ? answer->text() : "error: " + answer.error();
}

}  // namespace velmor::app

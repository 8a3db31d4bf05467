// Launch at login as an XDG autostart file: its Exec line, its state, and its failures.

#include "velmor/platform/autostart.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "velmor/testing/file_contents.hpp"
#include "velmor/testing/scoped_env.hpp"
#include "velmor/testing/temp_home.hpp"

namespace velmor::platform {
namespace {

// Checks how desktop_entry_exec quotes a command line, one ExecCase per test, and how an Autostart
// object writes, finds and removes its file. The second group points XDG_CONFIG_HOME at a
// temporary folder before make_autostart runs, then compares the object's answers with what is on
// disk.
struct ExecCase {
  const char* executable;
  std::vector<std::string> arguments;
  const char* exec;
};

class DesktopEntryExec : public ::testing::TestWithParam<ExecCase> {};

TEST_P(DesktopEntryExec, QuotesThePathAlwaysAndEscapesByTheDesktopEntryRules) {
  EXPECT_EQ(desktop_entry_exec(GetParam().executable, GetParam().arguments), GetParam().exec);
}

// A percent sign starts a field code in an Exec line, so 100% becomes 100%%. Arguments are quoted
// only when needed: "two words" has a space, 50% does not. A line break is written as the two
// characters \n, which keeps the entry on one line.
INSTANTIATE_TEST_SUITE_P(
    Cases, DesktopEntryExec,
    ::testing::Values(
        ExecCase{
            "/opt/velmor/velmor-app", {"--background"}, R"("/opt/velmor/velmor-app" --background)"},
        ExecCase{"/home/a b/100%/app", {"--background"}, R"("/home/a b/100%%/app" --background)"},
        // Inside the quotes ", `, $ and \ take a backslash; the file's string escapes then
        // double every backslash.
        ExecCase{"/x/\"q\"/`c`/$HOME/b\\s", {}, R"("/x/\\"q\\"/\\`c\\`/\\$HOME/b\\\\s")"},
        ExecCase{"/x/app", {"two words", "50%"}, R"("/x/app" "two words" 50%%)"},
        ExecCase{"/x/new\nline", {}, R"("/x/new\nline")"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

using velmor::testing::read_file;

class AutostartEntry : public ::testing::Test {
 protected:
  testing::TempDir config_;
  // Member order matters: the folder must exist before the variable names it, and the variable is
  // restored before the folder is removed.
  testing::ScopedEnv env_{"XDG_CONFIG_HOME", config_.path().c_str()};
  std::filesystem::path file_ = config_.path() / "autostart" / "com.example.app.desktop";
  std::unique_ptr<Autostart> autostart_ =
      make_autostart({"com.example.app", "Example", "/opt/a b/app", {"--background"}});
};

TEST_F(AutostartEntry, EnableWritesTheEntryAndDisableRemovesIt) {
  ASSERT_FALSE(*autostart_->is_enabled());
  ASSERT_TRUE(autostart_->enable());
  EXPECT_TRUE(*autostart_->is_enabled());
  EXPECT_EQ(read_file(file_),
            "[Desktop Entry]\nType=Application\nName=Example\nExec=\"/opt/a b/app\" "
            "--background\n");
  ASSERT_TRUE(autostart_->enable());  // replacing the entry is fine
  ASSERT_TRUE(autostart_->disable());
  EXPECT_FALSE(std::filesystem::exists(file_));
  EXPECT_FALSE(*autostart_->is_enabled());
  // No temporary file is left beside it.
  EXPECT_TRUE(std::filesystem::is_empty(file_.parent_path()));
}

TEST_F(AutostartEntry, RemovingAnAbsentEntryIsSuccess) {
  // enable() was not called, so even the autostart folder is absent here.
  EXPECT_TRUE(autostart_->disable());
  EXPECT_FALSE(*autostart_->is_enabled());
}

TEST_F(AutostartEntry, AnAutostartFolderThatIsAFileFailsToEnableWithItsText) {
  std::ofstream(config_.path() / "autostart") << "not a folder";
  auto enabled = autostart_->enable();
  ASSERT_FALSE(enabled);
  // rfind from position 0 tests for a prefix; the rest of the message is not fixed here.
  EXPECT_EQ(enabled.error().message().rfind("create the autostart folder ", 0), 0u)
      << enabled.error().message();
  // A path below a regular file cannot exist, and this counts as not enabled, not as an error;
  // disable() likewise succeeds.
  EXPECT_FALSE(*autostart_->is_enabled());
  EXPECT_TRUE(autostart_->disable());
}

}  // namespace
}  // namespace velmor::platform

// The launch-at-login commands through `velmor-harness command`, with a temporary
// XDG_CONFIG_HOME: the entry's Exec line for an awkward path, and the answers read back.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "velmor/testing/child_process.hpp"
#include "velmor/testing/file_contents.hpp"
#include "velmor/testing/temp_home.hpp"

namespace velmor::testing {
namespace {

namespace fs = std::filesystem;

class StartupCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The entry names the running executable, so the harness runs from a path that needs
    // quoting: a space, and a % that would start a field code.
    fs::create_directories(install_);
    fs::copy_file(VELMOR_HARNESS_PATH, harness_);
  }

  ChildResult command(const std::string& name, const std::string& args = "{}") {
    ChildOptions options;
    options.env = {{"XDG_CONFIG_HOME", config_.string()}, no_session_bus_env()};
    return run_child(harness_.string(), {"command", name, "--args", args}, options);
  }

  TempDir dir_;
  fs::path install_ = dir_.path() / "Velmor Apps" / "100%";
  fs::path harness_ = install_ / "velmor-harness";
  fs::path config_ = dir_.path() / "config";
  fs::path entry_ = config_ / "autostart" / "com.kaldrith.velmor.desktop";
};

using velmor::testing::read_file;

TEST_F(StartupCommands, EnableWritesTheQuotedExecLineAndDisableRemovesIt) {
  auto enabled = command("client_set_startup", R"({"enabled":true})");
  ASSERT_EQ(enabled.exit_code, 0) << enabled.err;
  EXPECT_EQ(enabled.out, "true\n");
  const std::string quoted =
      "\"" + (dir_.path() / "Velmor Apps" / "100%%").string() + "/velmor-harness\" --background";
  EXPECT_EQ(read_file(entry_),
            "[Desktop Entry]\nType=Application\nName=Velmorix\nExec=" + quoted + "\n");
  EXPECT_EQ(command("client_startup_enabled").out, "true\n");

  EXPECT_EQ(command("client_set_startup", R"({"enabled":false})").out, "false\n");
  EXPECT_FALSE(fs::exists(entry_));
  // Removing an entry that is not there is no failure.
  auto again = command("client_set_startup", R"({"enabled":false})");
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "false\n");
  EXPECT_EQ(command("client_startup_enabled").out, "false\n");
}

TEST_F(StartupCommands, AnAutostartFolderThatIsAFileAnswersItsErrorText) {
  fs::create_directories(config_);
  std::ofstream(config_ / "autostart") << "a file";
  auto enabled = command("client_set_startup", R"({"enabled":true})");
  EXPECT_EQ(enabled.exit_code, 1);
  EXPECT_EQ(enabled.err, "create the autostart folder " + (config_ / "autostart").string() +
                             ": Not a directory\n");
  EXPECT_EQ(command("client_startup_enabled").out, "false\n");
}

TEST_F(StartupCommands, AMissingOrMistypedEnabledIsAnArgumentError) {
  for (const char* args : {"{}", R"({"enabled":"yes"})"}) {
    auto answer = command("client_set_startup", args);
    EXPECT_EQ(answer.exit_code, 1) << args;
    EXPECT_EQ(answer.err, "invalid argument \"enabled\" for command client_set_startup\n");
  }
  EXPECT_FALSE(fs::exists(entry_));
}

}  // namespace
}  // namespace velmor::testing

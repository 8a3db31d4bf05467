// The update in the real program, end to end: the test build installed in a temporary root and
// started under Xvfb with the updater's test settings checks for the release, downloads it from
// the loopback HTTPS release host while a page listener sees the progress, shows its window, and
// restarts into the release (a build of the release fixture version) in the same process with the
// same arguments. The new version's launch reconciliation confirms the install to the service.
// Both starts are in the background, so the test opens the window for the page it drives.
#include <gtest/gtest.h>

#include "update_program.hpp"

namespace velmor::testing {
namespace {

using nlohmann::json;
using UpdateEndToEnd = UpdateProgramTest;

TEST_F(UpdateEndToEnd, CheckDownloadAndRestartRunTheReleaseInTheSameProcess) {
  const std::string artifact = release_archive_of(VELMOR_RELEASE_APP_PATH);
  offer_release(service, host, artifact, VELMOR_RELEASE_VERSION);
  const std::string release_program = file_bytes(VELMOR_RELEASE_APP_PATH);

  AppProcess app(session, {"--background"}, updater_settings(), install.executable());
  app.wait_set_up();
  EXPECT_EQ(app.window()["visible"], false) << "started in the background";
  // The page comes with the window.
  app.request({{"op", "tray"}, {"item", "show"}});
  app.wait_page_ready();
  const pid_t pid = app.pid();
  EXPECT_EQ(reconciled_status(app), json({{"pending_recovery", false},
                                          {"warning", nullptr},
                                          {"restart_ready", false},
                                          {"launch_reconciled", true},
                                          {"rollback_needed", false}}));
  const json before = page_invoke(app, "client_status");
  ASSERT_EQ(before["ok"], true) << before;
  EXPECT_EQ(before["value"]["app_version"], "1.2.6");
  EXPECT_EQ(before["value"]["mcp_binary_path"], install.adapter().string());

  EXPECT_EQ(
      page_invoke(app, "client_restart_for_update"),
      json({{"ok", false}, {"error", "No verified applied update is waiting for a restart."}}));

  const json checked = page_invoke(app, "client_check_update");
  ASSERT_EQ(checked["ok"], true) << checked;
  ASSERT_TRUE(checked["value"].is_object()) << checked;

  // The download runs longer than one control request may wait: the page keeps its answer.
  app.eval("const m = await import(" + json(page_event_module()).dump() +
           ");"
           "window.__progress = [];"
           "m.listen('update:progress', (e) => window.__progress.push(e.payload));"
           "m.invoke('client_download_update').then("
           "  (value) => { window.__downloaded = {ok: true, value}; },"
           "  (error) => { window.__downloaded = {ok: false, error}; });"
           "return null;");
  EXPECT_EQ(page_value(app, "return window.__downloaded ?? null", std::chrono::seconds(240)),
            json({{"ok", true}, {"value", nullptr}}));

  const json progress = app.eval("return window.__progress");
  ASSERT_GE(progress.size(), 2u) << progress;
  std::uint64_t last_percent = 0;
  for (std::size_t i = 0; i + 1 < progress.size(); ++i) {
    EXPECT_EQ(progress[i]["status"], "downloading") << progress[i];
    EXPECT_GT(progress[i]["percent"].get<std::uint64_t>(), last_percent) << progress[i];
    last_percent = progress[i]["percent"].get<std::uint64_t>();
    EXPECT_EQ(progress[i]["total"], artifact.size());
  }
  EXPECT_EQ(last_percent, 100u);
  EXPECT_EQ(progress.back(), json({{"downloaded", artifact.size()},
                                   {"percent", 100},
                                   {"release_id", "0b7f3c52-5c1e-4b8a-9d0e-2f6a1c3b4d5e"},
                                   {"status", "verified"},
                                   {"total", artifact.size()}}));
  EXPECT_EQ(update_confirmations(service), std::vector<std::string>{"100 verified"});
  // The window holds the way on, "Restart to Update".
  EXPECT_EQ(app.window_until([](const json& w) { return w["visible"] == true; })["visible"], true);
  EXPECT_TRUE(file_bytes(install.executable()) == release_program)
      << "the release's program is installed in place";

  // The restart ends the control connection with the process image it belonged to.
  app.send_only({{"op", "eval"},
                 {"js", "const m = await import(" + json(page_event_module()).dump() +
                            "); m.invoke('client_restart_for_update'); return null;"}});
  app.wait_control_closed();
  app.wait_set_up();
  EXPECT_EQ(app.window()["visible"], false) << "restarted in the background again";
  app.request({{"op", "tray"}, {"item", "show"}});
  app.wait_page_ready();

  ASSERT_TRUE(app.running());
  EXPECT_EQ(command_line(pid),
            (std::vector<std::string>{install.executable().string(), "--background"}));
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe"),
            install.executable());
  const json after = page_invoke(app, "client_status");
  ASSERT_EQ(after["ok"], true) << after;
  EXPECT_EQ(after["value"]["app_version"], VELMOR_RELEASE_VERSION);
  EXPECT_EQ(after["value"]["mcp_binary_path"], install.adapter().string())
      << "the adapter's path survives the update";

  EXPECT_EQ(reconciled_status(app), json({{"pending_recovery", false},
                                          {"warning", nullptr},
                                          {"restart_ready", false},
                                          {"launch_reconciled", true},
                                          {"rollback_needed", false}}));
  EXPECT_EQ(update_confirmations(service),
            (std::vector<std::string>{"100 verified", "100 verified", "100 installed"}));
  const auto status_queries = service.requests_to("GET", "/api/v1/releases/download-status");
  ASSERT_EQ(status_queries.size(), 1u);
  EXPECT_EQ(status_queries[0].target,
            "/api/v1/releases/download-status?release_id=0b7f3c52-5c1e-4b8a-9d0e-2f6a1c3b4d5e");
  EXPECT_EQ(
      page_invoke(app, "client_restart_for_update"),
      json({{"ok", false}, {"error", "No verified applied update is waiting for a restart."}}));
}

}  // namespace
}  // namespace velmor::testing

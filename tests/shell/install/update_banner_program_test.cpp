// The page's update banner in the real program: the release on offer shows in the banner, its
// download button fetches the release from the loopback HTTPS release host and installs it, and
// the banner then offers "Restart to Update", whose click restarts the program into the release.
// A staging folder that an earlier install left beside the install tree is gone once the program
// has started.
#include <gtest/gtest.h>

#include "update_program.hpp"

namespace velmor::testing {
namespace {

using nlohmann::json;
using UpdateBannerProgram = UpdateProgramTest;

// Whether the element of `id` is in the page and not hidden.
std::string shown(const std::string& id) {
  return "const e = document.getElementById(" + json(id).dump() + "); return !!e && !e.hidden;";
}

// Waits until the page has painted what it shows now.
constexpr const char* kPainted =
    "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));"
    "return null;";

TEST_F(UpdateBannerProgram, TheBannerDownloadsTheReleaseAndThenOffersTheRestart) {
  const std::string artifact = release_archive_of(VELMOR_RELEASE_APP_PATH);
  offer_release(service, host, artifact, VELMOR_RELEASE_VERSION);
  // An earlier install was cut short and left its staging folder: the start removes it.
  const std::filesystem::path leftover = install.root().string() + ".staging-Left01";
  std::filesystem::create_directories(leftover / "resources");

  AppProcess app(session, {}, updater_settings(), install.executable());
  app.wait_page_ready();
  ASSERT_EQ(page_until(app, "return document.getElementById('app').dataset.screen", "shell"),
            "shell");
  ASSERT_EQ(reconciled_status(app)["launch_reconciled"], true);
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_EQ(page_value(app,
                       "return document.querySelector('#update-banner .banner-line')?.textContent"
                       " ?? null"),
            "Update available - Velmor " VELMOR_RELEASE_VERSION " is out.");
  EXPECT_EQ(app.eval(shown("btn-download-update")), true);
  EXPECT_EQ(app.eval(shown("btn-restart-update")), false);
  app.eval(kPainted);
  save_screenshot(session, "update-banner-offer");

  app.eval("document.getElementById('btn-download-update').click(); return null;");
  EXPECT_EQ(page_until(app, shown("btn-restart-update"), true, std::chrono::seconds(240)), true)
      << app.eval("return document.querySelector('.toast')?.textContent ?? null");
  EXPECT_EQ(app.eval("return document.querySelector('.toast')?.textContent ?? null"),
            "Verified update applied. Restart Velmor to launch and confirm the new version.");
  EXPECT_EQ(app.eval("return !!document.getElementById('btn-download-update')"), false);
  EXPECT_EQ(app.eval(shown("update-progress")), false);
  EXPECT_EQ(host.count("/velmor-release.tar.gz"), 1u);
  EXPECT_EQ(update_confirmations(service), std::vector<std::string>{"100 verified"});
  app.eval(kPainted);
  save_screenshot(session, "update-banner-restart");

  // The banner's button restarts the program into the release.
  const pid_t pid = app.pid();
  app.send_only({{"op", "eval"},
                 {"js", "document.getElementById('btn-restart-update').click(); return null;"}});
  app.wait_control_closed();
  app.wait_page_ready();
  ASSERT_TRUE(app.running());
  EXPECT_EQ(command_line(pid), std::vector<std::string>{install.executable().string()});
  const json after = page_invoke(app, "client_status");
  EXPECT_EQ(after["value"]["app_version"], VELMOR_RELEASE_VERSION) << after;
  EXPECT_EQ(reconciled_status(app)["pending_recovery"], false);
  EXPECT_EQ(update_confirmations(service),
            (std::vector<std::string>{"100 verified", "100 verified", "100 installed"}));
}

}  // namespace
}  // namespace velmor::testing

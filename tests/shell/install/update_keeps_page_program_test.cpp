// A download of an update keeps the page of a hidden window: the page keeper holds the release
// back for as long as the download command runs.
#include <gtest/gtest.h>

#include "update_program.hpp"

namespace velmor::testing {
namespace {

using nlohmann::json;
using UpdateKeepsPage = UpdateProgramTest;

TEST_F(UpdateKeepsPage, ADownloadInFlightKeepsThePageOfTheHiddenWindow) {
  const std::string artifact = release_archive_of(VELMOR_RELEASE_APP_PATH);
  offer_release(service, host, artifact, VELMOR_RELEASE_VERSION);
  // The download's confirmation waits at the service: the download command stays in flight.
  service.set_default("POST", "/api/v1/releases/progress",
                      StandInReply::json(200, json::object()).held());

  Env env = updater_settings();
  env.emplace_back("VELMOR_TEST_PAGE_RELEASE_MS", "200");
  AppProcess app(session, {}, env, install.executable());
  app.wait_page_ready();
  ASSERT_EQ(page_until(app, "return document.getElementById('app').dataset.screen", "shell"),
            "shell");
  ASSERT_EQ(reconciled_status(app)["launch_reconciled"], true);
  const json checked = page_invoke(app, "client_check_update");
  ASSERT_TRUE(checked["value"].is_object()) << checked;
  app.eval("const m = await import(" + json(page_event_module()).dump() +
           "); m.invoke('client_download_update'); return null;");
  ASSERT_TRUE(service.wait_for("POST", "/api/v1/releases/progress", 1, std::chrono::seconds(120)));

  app.request({{"op", "close"}});
  const json held =
      app.page_state_until([](const json& p) { return p["releases_held_up"].get<int>() >= 2; });
  EXPECT_GE(held["releases_held_up"], 2) << held;
  EXPECT_EQ(held["releases"], 0) << held;
  EXPECT_EQ(held["page"], true) << held;
  EXPECT_FALSE(app.web_engine_processes().empty());
}

}  // namespace
}  // namespace velmor::testing

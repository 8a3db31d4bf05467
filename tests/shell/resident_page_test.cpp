// The program in the tray holds no web engine it does not show: a start in the background makes
// no web view while its switchboard serves assistants, the first show loads the page, and a
// window hidden past the release delay drops the page and its engine processes until the next
// show.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "shell_fixture.hpp"
#include "test_install.hpp"
#include "velmor/ipc/switchboard_secret.hpp"
#include "velmor/testing/adapter_client.hpp"
#include "velmor/testing/child_process.hpp"
#include "velmor/testing/scoped_env.hpp"
#include "velmor/testing/service_stand_in.hpp"
#include "velmor/testing/test_session.hpp"

namespace velmor::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kResidentVaultId = "vlt_5d2e8f14-7a3b-4c6d-9e0f-1a2b3c4d5e6f";
constexpr const char* kGateShownProbe =
    "return location.href.startsWith('velmor://app/') && !!document.querySelector('.gate')";

bool holds_page(const json& p) {
  return p["page"] == true;
}

TEST(ResidentPage, ABackgroundStartHoldsNoWebEngineAndItsSwitchboardServesTheStoredSignIn) {
  ServiceStandIn service;
  TestSession user;
  ShellSession session;
  ASSERT_TRUE(store_signed_in_session(session.home(), user, service, kResidentVaultId));
  const std::string reply = R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18"}})";
  service.set_default("POST", "/mcp", StandInReply::text(200, reply, "application/json"));

  AppProcess app(session, {"--background"});
  app.wait_set_up();
  const auto socket = switchboard_socket(session);
  ASSERT_TRUE(socket);

  // The adapter's side reads the switchboard secret and the route as an assistant would.
  const Key32 key = switchboard_key(session);
  ScopedEnv home("HOME", session.home().c_str());
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
  const auto route = run_harness({"route-id", "claude"});
  ASSERT_EQ(route.exit_code, 0) << route.err;
  const std::string route_id = route.out.substr(0, route.out.size() - 1);

  // No page polls the bridge: the program's own check activates it for the stored sign-in.
  const std::optional<AnswerFrame> answer = send_first_initialize(*socket, key, route_id, "claude");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, "Response");
  EXPECT_EQ(std::string(answer->payload.begin(), answer->payload.end()), reply);
  EXPECT_EQ(service.count("POST", "/mcp"), 1u);

  const json state = app.page_state();
  EXPECT_EQ(state["page"], false) << state;
  EXPECT_GE(state["bridge_checks"], 1) << state;
  EXPECT_EQ(app.web_engine_processes(), std::vector<std::string>{});
  EXPECT_EQ(app.window()["uri"], "");
  EXPECT_EQ(service.count("GET", "/api/v1/messages"), 0u) << "no page polls the messages";
}

TEST(ResidentPage, TheFirstShowLoadsThePageAndAPageHiddenPastTheDelayGoesUntilTheNextShow) {
  ShellSession session;
  AppProcess app(session, {"--background"},
                 {{"VELMOR_TEST_DEFAULT_GATEWAY", "http://127.0.0.1:9"},
                  {"VELMOR_TEST_PAGE_RELEASE_MS", "300"}});
  app.wait_set_up();
  EXPECT_FALSE(holds_page(app.page_state()));
  EXPECT_EQ(app.web_engine_processes(), std::vector<std::string>{});

  // The first show loads the page, which comes to the gate.
  app.request({{"op", "tray"}, {"item", "show"}});
  EXPECT_TRUE(shown_and_focused(app.window_until(shown_and_focused)));
  app.wait_page_ready();
  EXPECT_EQ(page_until(app, kGateShownProbe, true), true);
  EXPECT_FALSE(app.web_engine_processes().empty());

  // Hidden past the delay: the page goes, and its engine processes end.
  app.request({{"op", "close"}});
  const json released = app.page_state_until([](const json& p) { return p["releases"] == 1; });
  EXPECT_EQ(released["releases"], 1) << released;
  EXPECT_FALSE(holds_page(released)) << released;
  std::vector<std::string> engine = app.web_engine_processes();
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       !engine.empty() && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(20ms)) {
    engine = app.web_engine_processes();
  }
  EXPECT_EQ(engine, std::vector<std::string>{});
  EXPECT_TRUE(app.running());

  // The next show loads the page again, from its start.
  app.request({{"op", "tray"}, {"item", "show"}});
  EXPECT_TRUE(shown_and_focused(app.window_until(shown_and_focused)));
  app.wait_page_ready();
  EXPECT_EQ(page_until(app, kGateShownProbe, true), true);
  EXPECT_TRUE(holds_page(app.page_state()));
}

TEST(ResidentPage, AnOpenDialogKeepsThePageOfAHiddenWindow) {
  ShellSession session;
  AppProcess app(session, {},
                 {{"VELMOR_TEST_DEFAULT_GATEWAY", "http://127.0.0.1:9"},
                  {"VELMOR_TEST_PAGE_RELEASE_MS", "200"}});
  app.wait_page_ready();
  ASSERT_EQ(page_until(app, kGateShownProbe, true), true);
  app.eval(
      "const overlay = document.createElement('div'); overlay.className = 'modal-overlay';"
      "document.body.appendChild(overlay); return null;");

  app.request({{"op", "close"}});
  const json held =
      app.page_state_until([](const json& p) { return p["releases_held_up"].get<int>() >= 2; });
  EXPECT_GE(held["releases_held_up"], 2) << held;
  EXPECT_EQ(held["releases"], 0) << held;
  EXPECT_TRUE(holds_page(held));

  // Once the dialog is closed, the next try releases the page.
  app.eval("document.querySelector('.modal-overlay').remove(); return null;");
  EXPECT_EQ(app.page_state_until([](const json& p) { return p["releases"] == 1; })["releases"], 1);
}

}  // namespace
}  // namespace velmor::testing

// Connected Apps in the real program, installed in a temporary root: the view shows the
// canonical path of the install's adapter and the route id the routing gives the application,
// its preview is the golden setup message, and "Copy setup message" puts that message on the
// X clipboard, where another application pastes it from, while the page cannot read it back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>

#include "shell_fixture.hpp"
#include "test_install.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/testing/scoped_env.hpp"
#include "velmor/testing/service_stand_in.hpp"
#include "velmor/testing/test_session.hpp"

namespace velmor::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kVaultId = "vlt_0b5c7a4e-9d1f-4a53-8c1e-2f6b8d9e0a11";
// The adapter path and the route id that the golden texts were written for.
constexpr std::string_view kGoldenRoot = "/opt/";
constexpr std::string_view kGoldenRoute = "route-claudecode-7a3f";

// A golden text of the page's tests, without the editor's last line feed.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(VELMOR_SOURCE_DIR) + "/web/tests/golden/connected-apps/" + name);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(text.empty()) << name;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string text_of(AppProcess& app, const std::string& selector) {
  const json value = page_value(
      app, "return document.querySelector(" + json(selector).dump() + ")?.textContent ?? null");
  return value.is_string() ? value.get<std::string>() : std::string();
}

class ConnectedAppsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_signed_in_session(session.home(), user, service, kVaultId));
  }

  // The route id `velmor-harness route-id` prints for `app_id` under the session's HOME.
  std::string harness_route_id(const std::string& app_id) const {
    std::string out;
    const auto run = run_tool({VELMOR_HARNESS_PATH, "route-id", app_id}, session.env(),
                              std::chrono::seconds(30), &out);
    EXPECT_EQ(run.exit_code, 0) << out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  ServiceStandIn service;
  TestSession user;
  ShellSession session{"1280x900x24"};
  TestInstall install;
};

TEST_F(ConnectedAppsProgram, ShowsTheInstallsAdapterAndRouteAndCopiesTheGoldenMessage) {
  AppProcess app(session, {}, {}, install.executable());
  app.wait_page_ready();
  ASSERT_EQ(page_until(app, "return document.getElementById('app').dataset.screen", "shell"),
            "shell");
  app.eval("document.querySelector('[data-nav=\"apps\"]').click(); return null;");
  ASSERT_EQ(
      page_until(app, "return !!document.querySelector('[data-app-tile=\"claudecode\"]')", true),
      true);
  app.eval("document.querySelector('[data-app-tile=\"claudecode\"]').click(); return null;");
  ASSERT_EQ(page_until(app,
                       "return document.querySelector('.app-tile.selected')?.dataset.appTile ?? "
                       "null",
                       "claudecode"),
            "claudecode");

  // The golden texts, moved to this install's root and this sign-in's route.
  const std::string route = harness_route_id("claudecode");
  ASSERT_EQ(route.rfind("route_", 0), 0u) << route;
  const std::string parent = install.parent().string() + "/";
  ASSERT_EQ(json(parent).dump(), "\"" + parent + "\"") << "the prefix needs no escaping";
  auto moved = [&](const std::string& text) {
    return replace_all(replace_all(text, kGoldenRoot, parent), kGoldenRoute, route);
  };
  ASSERT_EQ(install.adapter().string(), parent + "Velmor Apps/a\"b\\c/resources/velmor-client");
  const std::string message = moved(golden("messages/claudecode-linux.md"));

  EXPECT_EQ(text_of(app, "#setup-message-preview"), message);
  EXPECT_EQ(text_of(app, "#setup-config-entry"), moved(golden("entries/linux/claudecode.txt")));
  const json status = page_invoke(app, "client_status");
  EXPECT_EQ(status["value"]["mcp_binary_path"], install.adapter().string());
  EXPECT_EQ(status["value"]["mcp_route_ids"]["claudecode"], route);

  // Script run through the control socket counts as a user gesture; the click comes from a
  // message event instead, outside any gesture, as a copy that follows an awaited step would.
  app.eval(
      "const channel = new MessageChannel();"
      "channel.port1.onmessage = () => document.getElementById('btn-copy-one-paste-setup').click();"
      "channel.port2.postMessage(0); return null;");
  EXPECT_EQ(page_until(app, "return document.querySelector('.toast')?.textContent ?? null",
                       "Setup message copied"),
            "Setup message copied");
  std::string pasted;
  const auto read =
      run_tool({VELMOR_CLIPBOARD_TEXT_PATH}, session.env(), std::chrono::seconds(30), &pasted);
  EXPECT_EQ(read.exit_code, 0);
  EXPECT_EQ(pasted, message);

  // Writing is all the page may do with the clipboard.
  EXPECT_EQ(app.eval("try { await navigator.clipboard.readText(); return 'read'; }"
                     " catch (e) { return e.name; }"),
            "NotAllowedError");
  EXPECT_EQ(app.eval("const box = document.createElement('textarea');"
                     "document.body.appendChild(box); box.focus();"
                     "const pasted = document.execCommand('paste');"
                     "const value = box.value; box.remove();"
                     "return [pasted, value];"),
            json::array({false, ""}));

  // The manual setup open, with the entry in view, once the page has painted it.
  app.eval(
      "document.getElementById('setup-manual').open = true;"
      "document.getElementById('setup-config-entry').scrollIntoView({block: 'center'});"
      "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));"
      "return null;");
  save_screenshot(session, "connected-apps");
}

// An assistant's route is recorded by its first request; the page, which polls the bridge
// every 15 s and refreshes the status only now and then, shows it within one poll of that request.
TEST_F(ConnectedAppsProgram, ANewAssistantAppearsWithinOneBridgePollOfItsFirstRequest) {
  const std::string reply = R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18"}})";
  service.set_default("POST", "/mcp", StandInReply::text(200, reply, "application/json"));
  AppProcess app(session, {}, {}, install.executable());
  app.wait_page_ready();
  ASSERT_EQ(page_until(app, "return document.getElementById('app').dataset.screen", "shell"),
            "shell");
  ASSERT_EQ(page_until(app, "return !!document.querySelector('.client-table .empty-row')", true),
            true);
  const auto socket = switchboard_socket(session);
  ASSERT_TRUE(socket);
  const std::string route_id = harness_route_id("claude");

  // The assistant's first request, on a connection of its own that it closes again.
  const std::optional<AnswerFrame> answer =
      send_first_initialize(*socket, switchboard_key(session), route_id, "claude");
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->kind, "Response");
  const auto served = std::chrono::steady_clock::now();

  const json shown = page_until(
      app,
      "return document.querySelector('.client-table tbody tr:not(.empty-row) .client-name')"
      "?.textContent ?? null",
      "Claude", 120s);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - served);
  std::printf("the route showed %lld ms after the first request\n",
              static_cast<long long>(waited.count()));
  RecordProperty("route_shown_ms", static_cast<int>(waited.count()));
  EXPECT_EQ(shown, "Claude");
  // One bridge poll (15 s), and the refresh it starts on a busy machine.
  EXPECT_LT(waited, 25s);
}

}  // namespace
}  // namespace velmor::testing

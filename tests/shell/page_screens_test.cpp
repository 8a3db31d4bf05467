// The page's screens in the real program: the gate reads the service's state through the native
// side, and a sign-in typed into the dialog reaches the signed-in shell.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "shell_fixture.hpp"
#include "velmor/testing/service_stand_in.hpp"
#include "velmor/testing/sign_in_stand_in.hpp"

namespace velmor::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(PageScreens, TheGateShowsTheConnectionAndATypedSignInReachesTheShell) {
  // The session is stored in the secret service: this needs the keyring of the test run.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr) GTEST_SKIP() << "no session bus with a keyring";
  ServiceStandIn service;
  StandInAccount account;
  serve_account(service, account, account.envelope_email);
  ShellSession session;
  AppProcess app(
      session, {},
      {{"VELMOR_TEST_DEFAULT_GATEWAY", service.url()}, {"DBUS_SESSION_BUS_ADDRESS", bus}});
  app.wait_page_ready();

  EXPECT_EQ(
      page_until(app, "return document.getElementById('connection-headline')?.textContent ?? null",
                 "Connected to Velmorix"),
      "Connected to Velmorix");
  EXPECT_EQ(app.eval("return document.querySelector('.conn-pill').textContent"), "Connected");
  ASSERT_EQ(app.eval("return document.getElementById('btn-open-signin').disabled"), false);

  app.eval("document.getElementById('btn-open-signin').click(); return null;");
  ASSERT_EQ(page_until(app, "return !!document.getElementById('auth-passphrase')", true), true);
  app.eval(
      "const set = (id, v) => { const f = document.getElementById(id); f.value = v;"
      " f.dispatchEvent(new Event('input', {bubbles: true})); };"
      "set('auth-email', " +
      json(account.envelope_email).dump() + "); set('auth-passphrase', " +
      json(account.password).dump() +
      ");"
      "document.getElementById('btn-auth-submit').click(); return null;");
  EXPECT_EQ(page_until(app, "return document.getElementById('app').dataset.screen", "shell"),
            "shell")
      << app.eval("return document.querySelector('.toast')?.textContent ?? null");
  EXPECT_EQ(service.requests_to("POST", "/api/v1/auth/login").size(), 1u);
  EXPECT_EQ(app.eval("return document.querySelector('.modal-overlay') === null"), true);
}

TEST(PageScreens, TheTitleBarButtonsMinimizeToggleMaximizeAndHideTheWindow) {
  ShellSession session;
  WindowManager manager(session);
  AppProcess app(session, {}, {{"VELMOR_TEST_DEFAULT_GATEWAY", "http://127.0.0.1:9"}});
  app.wait_page_ready();
  ASSERT_EQ(app.window_until([](const json& w) { return w["visible"] == true; })["visible"], true);
  ASSERT_EQ(
      page_until(app, "return !!document.querySelector('#app[data-screen=gate] #btn-win-close')",
                 true),
      true);
  auto click = [&](const char* id) {
    app.eval(std::string("document.getElementById('") + id + "').click(); return null;");
  };

  click("btn-win-min");
  EXPECT_EQ(app.window_until([](const json& w) { return w["minimized"] == true; })["minimized"],
            true);
  app.request({{"op", "tray"}, {"item", "show"}});
  ASSERT_EQ(app.window_until([](const json& w) { return w["minimized"] == false; })["minimized"],
            false);

  click("btn-win-max");
  EXPECT_EQ(app.window_until([](const json& w) { return w["maximized"] == true; })["maximized"],
            true);
  click("btn-win-max");
  EXPECT_EQ(app.window_until([](const json& w) { return w["maximized"] == false; })["maximized"],
            false);

  click("btn-win-close");
  EXPECT_EQ(app.window_until([](const json& w) { return w["visible"] == false; })["visible"],
            false);
  EXPECT_TRUE(app.running()) << "closing hides the window; the program lives on in the tray";
}

TEST(PageScreens, ADialogKeepsTheKeyboardAndThePageBehindItIsInertAndItsDropDownIsDark) {
  ShellSession session;
  WindowManager manager(session);
  AppProcess app(session, {}, {{"VELMOR_TEST_DEFAULT_GATEWAY", "http://127.0.0.1:9"}});
  app.wait_page_ready();
  ASSERT_EQ(page_until(app, "return !!document.querySelector('#app[data-screen=gate]')", true),
            true);
  app.eval("document.getElementById('btn-report-bug').click(); return null;");
  // The dialog focuses its first field once it has opened.
  ASSERT_EQ(page_until(app, "return document.activeElement?.id === 'bug-kind'", true), true);
  EXPECT_EQ(app.eval("return document.querySelector('.modal-overlay').matches(':modal')"), true);
  // The drop-down is the page's own dark field, not the theme's grey control.
  EXPECT_EQ(app.eval("const s = getComputedStyle(document.getElementById('bug-kind'));"
                     " return [s.appearance, s.backgroundColor]"),
            json::array({"none", "rgb(10, 12, 18)"}));
  save_screenshot(session, "page-dialog");
  // The gate behind the dialog takes no focus.
  EXPECT_EQ(app.eval("const b = document.getElementById('btn-preview-switchboard'); b.focus();"
                     " return document.activeElement === b"),
            false);

  // Real key presses into the window: Tab goes round the dialog's controls and never leaves it.
  std::string window_id;
  ASSERT_EQ(run_tool({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name", "Velmorix",
                      "windowactivate", "--sync", "%1"},
                     session.env(), 30s, &window_id)
                .exit_code,
            0);
  const std::string where =
      "const f = document.activeElement;"
      " return f && f !== document.body && f.closest('.modal-overlay') ? 'dialog'"
      " : (f ? f.id || f.className || f.localName : 'none')";
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(
        run_tool({"/usr/bin/xdotool", "key", "--clearmodifiers", "Tab"}, session.env()).exit_code,
        0);
    EXPECT_EQ(app.eval(where), "dialog") << "after Tab " << i + 1;
  }
  ASSERT_EQ(
      run_tool({"/usr/bin/xdotool", "key", "--clearmodifiers", "Escape"}, session.env()).exit_code,
      0);
  EXPECT_EQ(page_until(app, "return document.querySelector('.modal-overlay') === null", true),
            true);
  EXPECT_EQ(app.eval("return document.getElementById('app').dataset.screen"), "gate");
}

}  // namespace
}  // namespace velmor::testing

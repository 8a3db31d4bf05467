// The page's screens in the real program: the gate reads the service's state through the native
// side, and a sign-in typed into the dialog reaches the signed-in shell.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "shell_fixture.hpp"
#include "velmor/testing/service_stand_in.hpp"
#include "velmor/testing/sign_in_stand_in.hpp"

namespace velmor::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The environment of a start against `service` that stores its session in the keyring of the
// test run, or nothing when the run has no session bus (and so no keyring).
std::optional<Env> keyring_env(const ServiceStandIn& service) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr) return std::nullopt;
  return Env{{"VELMOR_TEST_DEFAULT_GATEWAY", service.url()}, {"DBUS_SESSION_BUS_ADDRESS", bus}};
}

// Waits for the gate to offer sign-in, signs in through the dialog with the stand-in account's
// e-mail and password, and waits for the signed-in shell.
void sign_in_to_the_shell(AppProcess& app, const StandInAccount& account) {
  ASSERT_EQ(
      page_until(app, "return document.getElementById('btn-open-signin')?.disabled ?? null", false),
      false);
  app.eval("document.getElementById('btn-open-signin').click(); return null;");
  ASSERT_EQ(page_until(app, "return !!document.getElementById('auth-passphrase')", true), true);
  app.eval(fill_and_click(
      {{"auth-email", account.envelope_email}, {"auth-passphrase", account.password}},
      "btn-auth-submit"));
  ASSERT_EQ(page_until(app, "return document.getElementById('app').dataset.screen", "shell"),
            "shell")
      << app.eval(kToast);
}

TEST(PageScreens, TheGateShowsTheConnectionAndATypedSignInReachesTheShell) {
  // The session is stored in the secret service: this needs the keyring of the test run.
  ServiceStandIn service;
  const std::optional<Env> env = keyring_env(service);
  if (!env) GTEST_SKIP() << "no session bus with a keyring";
  StandInAccount account;
  serve_account(service, account, account.envelope_email);
  ShellSession session;
  AppProcess app(session, {}, *env);
  app.wait_page_ready();

  EXPECT_EQ(
      page_until(app, "return document.getElementById('connection-headline')?.textContent ?? null",
                 "Connected to Velmorix"),
      "Connected to Velmorix");
  EXPECT_EQ(app.eval("return document.querySelector('.conn-pill').textContent"), "Connected");
  ASSERT_EQ(app.eval("return document.getElementById('btn-open-signin').disabled"), false);

  ASSERT_NO_FATAL_FAILURE(sign_in_to_the_shell(app, account));
  EXPECT_EQ(service.requests_to("POST", "/api/v1/auth/login").size(), 1u);
  EXPECT_EQ(app.eval("return document.querySelector('.modal-overlay') === null"), true);
}

// The service goes away while the user is signed in: the window stays in the shell with the
// vault it knew, and says in the strip and in the sync toast that the service cannot be reached.
TEST(PageScreens, AServiceOutageWhileSignedInKeepsTheShellAndSaysTheServiceIsUnreachable) {
  std::optional<ServiceStandIn> service(std::in_place);
  const std::optional<Env> env = keyring_env(*service);
  if (!env) GTEST_SKIP() << "no session bus with a keyring";
  StandInAccount account;
  serve_account(*service, account, account.envelope_email);
  ShellSession session;
  AppProcess app(session, {}, *env);
  app.wait_page_ready();
  ASSERT_NO_FATAL_FAILURE(sign_in_to_the_shell(app, account));
  const std::string sync_text = "return document.getElementById('strip-sync-text').textContent";
  ASSERT_EQ(page_until(app, sync_text, "Cloud Sync Connected"), "Cloud Sync Connected");
  const std::string vault_cards =
      "document.querySelector('[data-nav=\"vaults\"]').click();"
      " return document.querySelectorAll('.vault-card').length";
  ASSERT_EQ(page_until(app, vault_cards, 1), 1);

  // The service's port closes: every request of the refresh fails to connect.
  service.reset();
  app.eval("document.getElementById('btn-cloud-sync').click(); return null;");
  const std::string failed_toast =
      "return [...document.querySelectorAll('.toast-text')].some((t) => t.textContent === "
      "'Cloud sync failed: Velmor could not reach the server. Check your connection and try "
      "again.')";
  EXPECT_EQ(page_until(app, failed_toast, true), true) << app.eval(kToast);
  EXPECT_EQ(app.eval("return document.getElementById('app').dataset.screen"), "shell");
  EXPECT_EQ(app.eval(sync_text), "Cloud Sync Disconnected");
  EXPECT_EQ(app.eval(vault_cards), 1) << "the vault the window knew stays";
  save_screenshot(session, "page-outage");
}

// A start whose stored session the service refuses lands on the gate, and the gate says why,
// also after the toast of a refresh would have gone.
TEST(PageScreens, AStoredSessionTheServiceRefusesAtStartIsNamedOnTheGate) {
  ServiceStandIn service;
  const std::optional<Env> env = keyring_env(service);
  if (!env) GTEST_SKIP() << "no session bus with a keyring";
  StandInAccount account;
  serve_account(service, account, account.envelope_email);
  ShellSession session;
  const std::string notice =
      "return document.getElementById('gate-session-notice')?.textContent ?? null";
  {
    AppProcess app(session, {}, *env);
    app.wait_page_ready();
    ASSERT_NO_FATAL_FAILURE(sign_in_to_the_shell(app, account));
    app.kill_now();
  }

  // The service no longer accepts the session nor renews it.
  const json revoked = {{"error", "Session revoked"}, {"code", "TOKEN_REVOKED"}};
  service.set_default("GET", "/api/v1/me", StandInReply::json(401, revoked));
  service.set_default("POST", "/api/v1/auth/refresh", StandInReply::json(401, revoked));
  AppProcess app(session, {}, *env);
  app.wait_page_ready();
  EXPECT_EQ(page_until(app, notice, "Your session ended. Sign in again to continue."),
            "Your session ended. Sign in again to continue.");
  EXPECT_EQ(app.eval("return document.getElementById('app').dataset.screen"), "gate");
  save_screenshot(session, "page-session-refused-at-start");
}

// Error toasts stacked while the terms are open lie below the dialog's box in the real window,
// never over its buttons, its checkbox or its text.
TEST(PageScreens, ToastsStackedOverTheTermsDialogLeaveItsControlsUncovered) {
  ServiceStandIn service;
  StandInAccount account;
  serve_account(service, account, account.envelope_email);
  ShellSession session;
  AppProcess app(session, {}, {{"VELMOR_TEST_DEFAULT_GATEWAY", service.url()}});
  app.wait_page_ready();
  ASSERT_EQ(page_until(app, "return document.getElementById('btn-open-register')?.disabled ?? null",
                       false),
            false);
  app.eval("document.getElementById('btn-open-register').click(); return null;");
  ASSERT_EQ(page_until(app, "return !!document.getElementById('btn-legal-continue')", true), true);
  app.eval(
      "for (let i = 0; i < 3; i += 1) document.getElementById('btn-legal-continue').click();"
      " return null;");
  ASSERT_EQ(page_until(app, "return document.querySelectorAll('.toast.error').length", 3), 3);
  const std::string covered =
      "const meet = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom &&"
      " b.top < a.bottom;"
      " const toasts = [...document.querySelectorAll('.toast')].map((t) =>"
      " t.getBoundingClientRect());"
      " return [...document.querySelectorAll('.modal button, .modal input, .modal label')]"
      ".filter((c) => { const r = c.getBoundingClientRect();"
      " return r.width > 0 && toasts.some((t) => meet(r, t)); })"
      ".map((c) => c.id || c.textContent.trim().slice(0, 30))";
  EXPECT_EQ(app.eval(covered), json::array());
  EXPECT_EQ(app.eval("return [...document.querySelectorAll('.toast')].every((t) =>"
                     " t.getBoundingClientRect().bottom <= innerHeight)"),
            true);
  save_screenshot(session, "page-toasts-below-terms");
}

TEST(PageScreens, TheTitleBarButtonsAndADoubleClickMinimizeToggleMaximizeAndHideTheWindow) {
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

  // A person's double click (from the input device) on the title bar's empty part maximizes the
  // window and the next one restores it: the first press must not hand the pointer to a move.
  std::string window_id;
  ASSERT_EQ(
      run_tool({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name", "^Velmorix$"},
               session.env(), 30s, &window_id)
          .exit_code,
      0);
  window_id = window_id.substr(0, window_id.find('\n'));
  ASSERT_FALSE(window_id.empty());
  ASSERT_EQ(run_tool({"/usr/bin/xdotool", "windowactivate", "--sync", window_id}, session.env())
                .exit_code,
            0);
  // The middle of the title bar's spacer, in the window's own coordinates.
  const json spot = app.eval(
      "const r = document.querySelector('.titlebar-spacer').getBoundingClientRect();"
      " return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]");
  ASSERT_TRUE(spot.is_array()) << spot;
  // Each double click at its own spot, 60 px apart, so that the second one's clicks never count
  // as the third and fourth of the first.
  auto double_click = [&](int shift) {
    ASSERT_EQ(
        run_tool({"/usr/bin/xdotool", "mousemove", "--sync", "--window", window_id,
                  std::to_string(spot[0].get<int>() + shift), std::to_string(spot[1].get<int>()),
                  "click", "--repeat", "2", "--delay", "80", "1"},
                 session.env())
            .exit_code,
        0);
  };
  double_click(0);
  EXPECT_EQ(app.window_until([](const json& w) { return w["maximized"] == true; })["maximized"],
            true);
  double_click(-60);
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

// The page's native channel on the real program: commands through the page's own `invoke`,
// events from a worker thread, the window operations open to the page, and the navigation
// policy that keeps the main frame on the page.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "shell_fixture.hpp"
#include "velmor/page/embedded_page.hpp"
#include "velmor/testing/service_stand_in.hpp"

namespace velmor::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// `invoke(cmd, args)` in the page: {"ok":true,"value":…} or {"ok":false,"error":…,"text":bool}.
json invoke_with_error_kind(AppProcess& app, const std::string& cmd, const json& args) {
  return app.eval("const m = await import(" + json(page_event_module()).dump() + ");\n" +
                  "try { return {ok: true, value: await m.invoke(" + json(cmd).dump() + ", " +
                  args.dump() + ")}; }\n" +
                  "catch (e) { return {ok: false, error: e, text: typeof e === 'string'}; }");
}

// A window message posted as the page's window module posts it.
json window_action(AppProcess& app, const std::string& action, const json& value = nullptr) {
  return app.eval(
      "try { return {ok: true, value: await window.webkit.messageHandlers.velmor.postMessage(" +
      json({{"kind", "window"}, {"action", action}, {"value", value}}).dump() +
      ")}; } catch (e) { return {ok: false, error: e.message}; }");
}

// An xdg-open on PATH that only notes the address it was given.
std::filesystem::path install_xdg_open_stub(const ShellSession& session) {
  auto bin = session.home() / "bin";
  std::filesystem::create_directories(bin);
  auto stub = bin / "xdg-open";
  std::ofstream(stub) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \""
                      << (session.home() / "opened").string() << "\"\n";
  ::chmod(stub.c_str(), 0700);
  return bin;
}

TEST(PageChannel, InvokeAnswersTheServiceStatusOrRejectsWithTheTextAndEventsReachListeners) {
  ServiceStandIn service;
  ShellSession session;
  AppProcess app(session, {}, {{"VELMOR_TEST_DEFAULT_GATEWAY", service.url()}});
  app.wait_page_ready();

  json status = invoke_with_error_kind(app, "client_status", json::object());
  ASSERT_EQ(status["ok"], true) << status;
  EXPECT_EQ(status["value"]["logged_in"], false);
  EXPECT_EQ(status["value"]["gateway_url"], service.url());

  json unknown = invoke_with_error_kind(app, "client_reopen_account", json::object());
  EXPECT_EQ(
      unknown,
      json({{"ok", false}, {"error", "command client_reopen_account not found"}, {"text", true}}));
  json bad_argument = invoke_with_error_kind(app, "client_heartbeat", {{"send", "true"}});
  EXPECT_EQ(bad_argument["error"], "invalid argument \"send\" for command client_heartbeat");

  app.eval("const m = await import(" + json(page_event_module()).dump() +
           ");\nwindow.__events = [];\n"
           "m.listen('bridge:error', (e) => window.__events.push(e)); return null;");
  EXPECT_EQ(app.request({{"op", "emit"}, {"event", "bridge:error"}, {"payload", {{"code", 7}}}}),
            json({{"ok", true}}));
  EXPECT_EQ(app.request({{"op", "emit"}, {"event", "nobody:listens"}, {"payload", "x"}}),
            json({{"ok", true}}));
  json events;
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    events = app.eval("return window.__events");
    if (!events.empty()) break;
  }
  EXPECT_EQ(events, json::array({{{"event", "bridge:error"}, {"payload", {{"code", 7}}}}}));
}

TEST(PageChannel, ThePageRunsItsWindowOperationsAndNoOthers) {
  ShellSession session;
  AppProcess app(session, {});
  app.wait_page_ready();
  app.window_until([](const json& w) { return w["visible"] == true; });

  EXPECT_EQ(window_action(app, "set_title", "Velmorix (test)"),
            json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(app.window()["title"], "Velmorix (test)");
  EXPECT_EQ(window_action(app, "is_fullscreen"), json({{"ok", true}, {"value", false}}));
  for (auto [action, value] : {std::pair<const char*, json>{"hide", nullptr},
                               {"set_size", json::array({800, 600})},
                               {"show", nullptr},
                               {"set_focus", nullptr}}) {
    EXPECT_EQ(window_action(app, action, value),
              json({{"ok", false},
                    {"error", std::string("window action ") + action + " is not allowed"}}));
  }
  EXPECT_EQ(app.window()["visible"], true);
  EXPECT_EQ(app.window()["width"], 1100);

  // The state changes go through the X server's window manager where one runs.
  EXPECT_EQ(window_action(app, "set_fullscreen", true)["ok"], true);
  EXPECT_EQ(window_action(app, "toggle_maximize")["ok"], true);
  EXPECT_EQ(window_action(app, "minimize")["ok"], true);
  EXPECT_EQ(window_action(app, "close")["ok"], true);
  EXPECT_EQ(app.window_until([](const json& w) { return w["visible"] == false; })["visible"],
            false);
}

TEST(PageChannel, TheWindowOperationsChangeWhatTheWindowIs) {
  ShellSession session;
  WindowManager manager(session);
  AppProcess app(session, {});
  app.wait_page_ready();
  auto shown = [](const json& w) { return w["visible"] == true && w["minimized"] == false; };
  ASSERT_TRUE(shown(app.window_until(shown)));
  auto flag_is = [](const char* flag, bool value) {
    return [flag, value](const json& w) { return w[flag] == value; };
  };

  // Minimize, then the tray's "Open Velmorix" restores it.
  EXPECT_EQ(window_action(app, "minimize"), json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(app.window_until(flag_is("minimized", true))["minimized"], true);
  app.request({{"op", "tray"}, {"item", "show"}});
  EXPECT_EQ(app.window_until(flag_is("minimized", false))["minimized"], false);

  // Maximize toggles both ways; the window takes the screen and gives it back.
  EXPECT_EQ(window_action(app, "toggle_maximize")["ok"], true);
  // The state and the new size come in separate events: wait for both.
  json w =
      app.window_until([](const json& w) { return w["maximized"] == true && w["width"] == 1920; });
  EXPECT_EQ(w["maximized"], true) << w;
  EXPECT_EQ(w["width"], 1920) << w;
  EXPECT_EQ(window_action(app, "toggle_maximize")["ok"], true);
  w = app.window_until([](const json& w) { return w["maximized"] == false && w["width"] == 1100; });
  EXPECT_EQ(w["maximized"], false) << w;
  EXPECT_EQ(w["width"], 1100) << w;

  // Fullscreen, which the page reads back through is_fullscreen too.
  EXPECT_EQ(window_action(app, "set_fullscreen", true)["ok"], true);
  w = app.window_until(
      [](const json& w) { return w["fullscreen"] == true && w["height"] == 1200; });
  EXPECT_EQ(w["fullscreen"], true) << w;
  EXPECT_EQ(w["height"], 1200) << w;
  EXPECT_EQ(window_action(app, "is_fullscreen"), json({{"ok", true}, {"value", true}}));
  EXPECT_EQ(window_action(app, "set_fullscreen", false)["ok"], true);
  EXPECT_EQ(app.window_until(flag_is("fullscreen", false))["fullscreen"], false);
  EXPECT_EQ(window_action(app, "is_fullscreen"), json({{"ok", true}, {"value", false}}));
}

// What the xdg-open stand-in was given, once it was given something (or the time is up), and a
// moment later, so that an address opened meanwhile would show too.
std::string opened_addresses(const ShellSession& session) {
  std::string opened;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    std::ifstream in(session.home() / "opened");
    opened.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!opened.empty()) break;
  }
  std::this_thread::sleep_for(200ms);
  std::ifstream in(session.home() / "opened");
  opened.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return opened;
}

TEST(PageChannel, TheMainFrameStaysOnThePageAndOnlyTheUsersClickOpensTheBrowser) {
  ShellSession session;
  const auto bin = install_xdg_open_stub(session);
  AppProcess app(session, {}, {{"PATH", bin.string() + ":" + std::getenv("PATH")}});
  app.wait_page_ready();
  app.eval("window.__same_document = true; return null;");

  // Links that the page's script clicks, on a timer: a script that the test control runs counts
  // as the user's, as does a timer it sets for up to a second, so the clicks come later.
  app.eval(
      "for (const [href, target] of [['https://velmor.invalid/scripted', ''],"
      " ['https://velmor.invalid/scripted-new', '_blank']]) {"
      " const a = document.createElement('a'); a.href = href; a.target = target;"
      " document.body.append(a);"
      " setTimeout(() => { a.click(); window.__scripted = (window.__scripted ?? 0) + 1; }, 1500);"
      " } return null;");
  EXPECT_EQ(page_until(app, "return window.__scripted ?? 0", 2), 2);

  const char* attempts[] = {
      "location.href = 'https://velmor.invalid/elsewhere'; return null;",
      "location.href = 'file:///etc/hostname'; return null;",  // what a dropped file loads
      "location.href = 'about:blank'; return null;",
      "return window.open('velmor://app/index.html') === null;",
      "return window.open('https://velmor.invalid/popup') === null;",
      "const f = document.createElement('form'); f.method = 'post';"
      " f.action = 'https://velmor.invalid/post'; document.body.append(f); f.submit(); return "
      "null;",
  };
  for (const char* attempt : attempts) {
    app.eval(attempt);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(app.window()["uri"], "velmor://app/index.html") << attempt;
    EXPECT_EQ(app.eval("return window.__same_document === true"), true) << attempt;
  }

  // A link that the user clicks with the pointer, on top of everything else on the page.
  app.eval(
      "const a = document.createElement('a'); a.href = 'https://velmor.invalid/help';"
      " a.textContent = 'help'; a.style.cssText = 'position:fixed;left:0;top:0;width:400px;"
      "height:400px;display:block;z-index:2147483647;background:#fff'; document.body.append(a);"
      " return null;");
  EXPECT_EQ(app.window_until([](const json& w) { return w["visible"] == true; })["visible"], true);
  std::string window_id;
  run_tool({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Velmorix$"}, session.env(),
           10s, &window_id);
  window_id = window_id.substr(0, window_id.find('\n'));
  ASSERT_FALSE(window_id.empty());
  // The pointer moves into the window, and the click comes from the input device (XTEST), as a
  // person's does.
  EXPECT_EQ(
      run_tool({"/usr/bin/xdotool", "mousemove", "--sync", "--window", window_id, "200", "200"},
               session.env())
          .exit_code,
      0);
  EXPECT_EQ(run_tool({"/usr/bin/xdotool", "click", "1"}, session.env()).exit_code, 0);

  // Only the clicked https link went to the browser, as the one argument of xdg-open.
  EXPECT_EQ(opened_addresses(session), "https://velmor.invalid/help\n");
  EXPECT_EQ(app.window()["uri"], "velmor://app/index.html");
  EXPECT_EQ(app.eval("return window.__same_document === true"), true);
}

}  // namespace
}  // namespace velmor::testing

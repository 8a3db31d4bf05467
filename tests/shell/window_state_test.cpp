// The window-state file of the real program: what it records, and what a start restores.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "shell_fixture.hpp"

namespace velmor::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

json read_state(const ShellSession& session) {
  std::ifstream in(session.window_state_file());
  std::stringstream s;
  s << in.rdbuf();
  return json::parse(s.str());
}

void quit(AppProcess& app) {
  app.request({{"op", "tray"}, {"item", "quit"}});
  const ExitResult exit = app.wait_exit();
  ASSERT_EQ(exit.exit_code, 0) << exit.err;
}

TEST(WindowState, ASizeFromThePageOrTheXServerIsSavedInOrderAndRestored) {
  ShellSession session;
  {
    AppProcess app(session, {});
    ASSERT_TRUE(window_visible(app.window_until(window_visible)));
    app.request({{"op", "resize"}, {"width", 900}, {"height", 650}});
    EXPECT_EQ(app.window_until([](const json& w) { return w["width"] == 900; })["height"], 650);
    quit(app);
  }
  const json saved = read_state(session);
  ASSERT_TRUE(saved.contains("main")) << saved;
  std::vector<std::string> members;
  for (auto it = saved["main"].begin(); it != saved["main"].end(); ++it)
    members.push_back(it.key());
  // nlohmann::json sorts keys, so read the text for the order.
  std::ifstream in(session.window_state_file());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t at = 0;
  for (const char* name : {"\"width\"", "\"height\"", "\"x\"", "\"y\"", "\"prev_x\"", "\"prev_y\"",
                           "\"maximized\"", "\"visible\"", "\"decorated\"", "\"fullscreen\""}) {
    const auto found = text.find(name, at);
    ASSERT_NE(found, std::string::npos) << name << " missing or out of order in " << text;
    at = found;
  }
  EXPECT_EQ(members.size(), 10u);
  EXPECT_EQ(saved["main"]["width"], 900);
  EXPECT_EQ(saved["main"]["height"], 650);

  AppProcess again(session, {});
  json w = again.window_until(window_visible);
  EXPECT_EQ(w["width"], 900);
  EXPECT_EQ(w["height"], 650);

  // A resize that the X server makes (a window manager's, say) is recorded too.
  // A search ends with an X error when a window it walks goes away meanwhile (the web view's
  // helper windows come and go while the page loads), so it is asked again until it answers.
  std::string id;
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (id.empty() && std::chrono::steady_clock::now() < give_up) {
    run_tool({"/usr/bin/xdotool", "search", "--sync", "--name", "Velmorix"}, session.env(), 10s,
             &id);
  }
  ASSERT_FALSE(id.empty());
  id.erase(id.find('\n'));
  run_tool({"/usr/bin/xdotool", "windowsize", id, "1000", "700"}, session.env());
  w = again.window_until([](const json& w) { return w["width"] == 1000; });
  EXPECT_EQ(w["height"], 700);
  quit(again);
  EXPECT_EQ(read_state(session)["main"]["width"], 1000);
  EXPECT_EQ(read_state(session)["main"]["height"], 700);
}

TEST(WindowState, ASavedVisibleFlagNeverShowsABackgroundStart) {
  ShellSession session;
  std::filesystem::create_directories(session.window_state_file().parent_path());
  std::ofstream(session.window_state_file())
      << R"({"main":{"width":950,"height":640,"x":20,"y":30,"prev_x":0,"prev_y":0,)"
         R"("maximized":false,"visible":true,"decorated":false,"fullscreen":false}})";
  AppProcess app(session, {"--background"});
  app.wait_set_up();
  EXPECT_FALSE(window_visible(app.window()));
  app.request({{"op", "tray"}, {"item", "show"}});
  const json w = app.window_until(window_visible);
  EXPECT_EQ(w["width"], 950);
  EXPECT_EQ(w["height"], 640);
  EXPECT_EQ(w["x"], 20);
  EXPECT_EQ(w["y"], 30);
}

TEST(WindowState, ASavedGeometryBeyondTheScreenIsFittedIntoItAndSavedSo) {
  ShellSession session;  // one 1920 x 1200 monitor, no panels
  std::filesystem::create_directories(session.window_state_file().parent_path());
  std::ofstream(session.window_state_file())
      << R"({"main":{"width":100000,"height":100000,"x":5000,"y":5000,"prev_x":0,"prev_y":0,)"
         R"("maximized":false,"visible":true,"decorated":false,"fullscreen":false}})";
  {
    AppProcess app(session, {});
    const json w = app.window_until(window_visible);
    EXPECT_EQ(w["width"], 1920) << w;
    EXPECT_EQ(w["height"], 1200) << w;
    EXPECT_EQ(w["x"], 0) << w;
    EXPECT_EQ(w["y"], 0) << w;
    quit(app);
  }
  EXPECT_EQ(read_state(session)["main"]["width"], 1920);
  EXPECT_EQ(read_state(session)["main"]["height"], 1200);

  // A window that fits but is placed past the screen's edge is moved in whole.
  std::ofstream(session.window_state_file())
      << R"({"main":{"width":900,"height":650,"x":1800,"y":-300,"prev_x":0,"prev_y":0,)"
         R"("maximized":false,"visible":true,"decorated":false,"fullscreen":false}})";
  AppProcess again(session, {});
  const json w = again.window_until(window_visible);
  EXPECT_EQ(w["width"], 900) << w;
  EXPECT_EQ(w["x"], 1920 - 900) << w;
  EXPECT_EQ(w["y"], 0) << w;
}

TEST(WindowState, UnderAScaleOfTwoTheFileHoldsPhysicalPixels) {
  ShellSession session("2560x1800x24");
  AppProcess app(session, {}, {{"GDK_SCALE", "2"}});
  const json w = app.window_until(window_visible);
  ASSERT_EQ(w["width"], 1100);  // logical
  quit(app);
  const json saved = read_state(session);
  EXPECT_EQ(saved["main"]["width"], 2200);
  EXPECT_EQ(saved["main"]["height"], 1560);
}

}  // namespace
}  // namespace velmor::testing

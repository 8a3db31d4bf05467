// The program's main window, tray actions and start-up exits, on the real program under Xvfb.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "shell_fixture.hpp"
#include "velmor/app/shell/shell_constants.hpp"
#include "velmor/platform/single_instance.hpp"
#include "velmor/testing/scoped_env.hpp"

namespace velmor::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The colour of one pixel of a PNG, as ImageMagick prints it ("srgb(11,13,16)").
std::string pixel(const std::string& png, int x, int y, const Env& env) {
  std::string out;
  run_tool({"/usr/bin/convert", png, "-format",
            "%[pixel:p{" + std::to_string(x) + "," + std::to_string(y) + "}]", "info:"},
           env, 10s, &out);
  return out;
}

// The colour of one pixel of the root window as the X server shows it, taken until it is
// `expected` or `limit` has passed. A page that reports ready has not necessarily had a frame
// composited onto the screen yet; each look is one screenshot, so the wait is on the screen
// itself.
std::string root_pixel_once_painted(const ShellSession& session, int x, int y,
                                    const std::string& expected, std::chrono::seconds limit) {
  const std::string shot = (session.home() / "root.png").string();
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string seen;
  do {
    if (run_tool({"/usr/bin/import", "-window", "root", shot}, session.env()).exit_code != 0) {
      return "no screenshot";
    }
    seen = pixel(shot, x, y, session.env());
  } while (seen != expected && std::chrono::steady_clock::now() < until);
  return seen;
}

TEST(MainWindow, APlainStartShowsTheUndecoratedWindowAtItsSizeWithThePage) {
  ShellSession session;
  AppProcess app(session, {});
  // How soon is a speed goal (a benchmark's); here only that it comes.
  json w = app.window_until(window_visible);
  ASSERT_TRUE(window_visible(w)) << w;
  EXPECT_EQ(w["width"], 1100);
  EXPECT_EQ(w["height"], 780);
  EXPECT_EQ(w["decorated"], false);
  EXPECT_EQ(w["title"], "Velmorix");
  app.wait_page_ready();
  EXPECT_EQ(app.window()["uri"], "velmor://app/index.html");
  EXPECT_EQ(app.eval("return document.title"), "Velmorix");
  // The page's own background, as the page computes it ("rgb(r, g, b)").
  std::string background =
      app.eval("return getComputedStyle(document.body).backgroundColor").get<std::string>();
  std::erase(background, ' ');

  // What the X server shows: the page's background at the window's corner, once the web view has
  // painted a frame (two animation frames of the page, then the screen itself).
  EXPECT_EQ(app.eval("await new Promise((done) => requestAnimationFrame(() => "
                     "requestAnimationFrame(done))); return true"),
            true);
  w = app.window();
  const int x = w["x"], y = w["y"];
  EXPECT_EQ(root_pixel_once_painted(session, x + 5, y + 5, "s" + background, 30s),
            "s" + background);
  const std::string snapshot = (session.home() / "view.png").string();
  EXPECT_EQ(app.request({{"op", "snapshot"}, {"path", snapshot}}), json({{"ok", true}}));
  std::ifstream png(snapshot, std::ios::binary);
  char magic[8] = {};
  png.read(magic, 8);
  EXPECT_EQ(std::string(magic + 1, 3), "PNG");
}

struct ArgumentCase {
  const char* name;
  const char* argument;
  bool starts_hidden;
};

class BackgroundArgument : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(BackgroundArgument, OnlyTheExactArgumentKeepsTheWindowHiddenUntilTrayShow) {
  ShellSession session;
  AppProcess app(session, {GetParam().argument});
  app.wait_set_up();
  if (!GetParam().starts_hidden) {
    EXPECT_TRUE(window_visible(app.window_until(window_visible)));
    return;
  }
  EXPECT_FALSE(window_visible(app.window()));
  std::string mapped;
  run_tool({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "Velmorix"}, session.env(),
           10s, &mapped);
  EXPECT_EQ(mapped, "") << "a window is mapped";
  EXPECT_EQ(app.request({{"op", "tray"}, {"item", "show"}}), json({{"ok", true}}));
  EXPECT_TRUE(shown_and_focused(app.window_until(shown_and_focused)));
}

INSTANTIATE_TEST_SUITE_P(Arguments, BackgroundArgument,
                         ::testing::Values(ArgumentCase{"Exact", "--background", true},
                                           ArgumentCase{"OtherCase", "--Background", false},
                                           ArgumentCase{"WithAValue", "--background=1", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MainWindow, CloseHidesTheWindowAndTrayShowBringsBackTheSameDocument) {
  ShellSession session;
  AppProcess app(session, {});
  ASSERT_TRUE(window_visible(app.window_until(window_visible)));
  app.wait_page_ready();
  EXPECT_EQ(app.eval("window.counter = 41; return window.counter"), 41);

  EXPECT_EQ(app.request({{"op", "close"}}), json({{"ok", true}}));
  EXPECT_FALSE(window_visible(app.window_until([](const json& w) { return !window_visible(w); })));
  EXPECT_TRUE(app.running());

  app.request({{"op", "tray"}, {"item", "show"}});
  EXPECT_TRUE(shown_and_focused(app.window_until(shown_and_focused)));
  EXPECT_EQ(app.eval("return window.counter + 1"), 42);

  EXPECT_EQ(app.request({{"op", "tray"}, {"item", "quit"}}), json({{"ok", true}}));
  const ExitResult exit = app.wait_exit();
  EXPECT_EQ(exit.exit_code, 0) << exit.err;
}

TEST(SingleInstance, ASecondStartHandsOverAndTheNextTakesOverAfterAKill) {
  ShellSession session;
  AppProcess first(session, {"--background"});
  first.wait_set_up();
  ASSERT_FALSE(window_visible(first.window()));

  const ExitResult second = run_tool({VELMOR_APP_PATH, "--background"}, session.env(), 30s);
  EXPECT_FALSE(second.timed_out);
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_TRUE(shown_and_focused(first.window_until(shown_and_focused)));

  // A primary killed outright leaves its socket behind; the next start takes it over.
  first.kill_now();
  AppProcess next(session, {});
  EXPECT_TRUE(window_visible(next.window_until(window_visible)));
}

// A connection to the running instance's socket that never sends anything.
int silent_start(const ShellSession& session) {
  const auto path = session.runtime_dir() / "com.kaldrith.velmor" / "instance.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  return fd;
}

TEST(SingleInstance, SilentStartsHoldUpNeitherTheWindowNorTheNextStart) {
  ShellSession session;
  AppProcess first(session, {"--background"});
  first.wait_set_up();
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(silent_start(session));

  // A real second start, queued behind the three, waits for its answer no longer than one
  // silent start's time-out: it is taken at once and brings the window forward.
  const ExitResult second = run_tool({VELMOR_APP_PATH}, session.env(), 30s);
  EXPECT_FALSE(second.timed_out);
  EXPECT_EQ(second.exit_code, 0) << second.term_signal;
  EXPECT_TRUE(shown_and_focused(first.window_until(shown_and_focused)));
  EXPECT_EQ(first.eval("return 6 * 7"), 42);
  for (int fd : silent) ::close(fd);
  EXPECT_TRUE(first.running());
}

TEST(StartUp, ASecondStartThatIsNeverAnsweredEndsWithOneLine) {
  ShellSession session;
  // This test holds the instance's claim and never takes a launch.
  ScopedEnv runtime("XDG_RUNTIME_DIR", session.runtime_dir().c_str());
  auto holder = platform::claim_single_instance({std::string(app::shell_constants::kAppIdentifier)},
                                                {{"holder"}, "/"});
  ASSERT_TRUE(holder) << holder.error().message();
  ASSERT_TRUE(std::holds_alternative<platform::PrimaryInstance>(*holder));

  AppProcess app(session, {});
  const ExitResult exit = app.wait_exit();
  EXPECT_FALSE(exit.timed_out);
  EXPECT_EQ(exit.term_signal, 0) << exit.err;
  EXPECT_EQ(exit.exit_code, 1) << exit.err;
  EXPECT_EQ(exit.err,
            "Velmorix is already running but did not answer: the running instance did not take "
            "the launch\n");
}

TEST(StartUp, AContextThatFailsPrintsOneLineAndExits101) {
  ShellSession session;
  AppProcess app(session, {}, {{"VELMOR_TEST_FAIL_CONTEXT", "1"}});
  const ExitResult exit = app.wait_exit();
  EXPECT_EQ(exit.exit_code, 101);
  EXPECT_NE(exit.err.find("application context failed during its creation"), std::string::npos)
      << exit.err;
  EXPECT_EQ(std::count(exit.err.begin(), exit.err.end(), '\n'), 1) << exit.err;
}

TEST(StartUp, WithoutADisplayItAbortsNamingTheDisplayError) {
  ShellSession session;
  AppProcess app(session, {}, {{"DISPLAY", ""}});
  const ExitResult exit = app.wait_exit();
  EXPECT_EQ(exit.term_signal, SIGABRT) << exit.err;
  EXPECT_NE(exit.err.find("error while running Velmor: cannot open display"), std::string::npos)
      << exit.err;
}

}  // namespace
}  // namespace velmor::testing

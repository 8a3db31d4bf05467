// The account export in the real program: the save dialog answered through the control socket,
// and the real GTK dialog driven with xdotool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "shell_fixture.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/page/embedded_page.hpp"
#include "velmor/testing/file_contents.hpp"
#include "velmor/testing/scoped_env.hpp"
#include "velmor/testing/service_stand_in.hpp"
#include "velmor/testing/test_session.hpp"

namespace velmor::testing {
namespace {

using nlohmann::json;

// The program `name` as found on the test's PATH (run_tool starts programs by path).
std::string on_path(const std::string& name) {
  // With PATH "/opt/a:/usr/bin" and the tool only in the second folder, the first pass tries
  // "/opt/a/name", drops that entry and returns "/usr/bin/name" on the next. The first executable
  // match wins, as in a shell.
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::filesystem::path candidate = std::filesystem::path(dirs.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    // The last entry has no colon, so the substr above took all that was left. Emptying the view
    // here is what ends the loop.
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
  }
  // Nothing executable was found: the caller gets the bare name back, with no error from here.
  return name;
}

using velmor::testing::read_file;

// The program is started in each test body, after SetUp has stored the credentials it signs in
// with. Being a local there, it is also destroyed before the service and the home folder it uses.
class ExportDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The session is stored as the program will read it: under its HOME, keys in files.
    ScopedEnv home("HOME", session.home().c_str());
    // No bus answers at this address, so a key store on the session bus is out of reach while the
    // credentials are saved.
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    ASSERT_TRUE(save_stored_credentials(user.credentials(service.url())).ok());
    // One canned reply serves every export request, and the tests look for it again in the saved
    // file.
    service.set_default("POST", "/api/v1/account/export", StandInReply::json(200, {{"page", 1}}));
  }

  ServiceStandIn service;
  TestSession user;
  ShellSession session;
};

TEST_F(ExportDialogTest, QueuedAnswersAnswerTheNextDialogsInOrder) {
  AppProcess app(session, {});
  app.wait_page_ready();
  const auto target = session.home() / "answered.json";
  // Both answers are queued before the first export, because page_invoke returns only when the
  // command has ended and no dialog could be answered in between.
  EXPECT_EQ(app.request({{"op", "save_answer"}, {"path", target.string()}}), json({{"ok", true}}));
  EXPECT_EQ(app.request({{"op", "save_answer"}, {"cancel", true}}), json({{"ok", true}}));

  EXPECT_EQ(page_invoke(app, "client_export_account", {{"passphrase", "pw"}}),
            json({{"ok", true}, {"value", target.string()}}));
  // The outermost braces are the element list of array(), so the expected value is [{"page": 1}]:
  // one service reply, one page.
  EXPECT_EQ(json::parse(read_file(target))["pages"], json::array({{{"page", 1}}}));
  // The second export meets the queued cancel, which is a success with a null value and not an
  // error.
  EXPECT_EQ(page_invoke(app, "client_export_account", {{"passphrase", "pw"}}),
            json({{"ok", true}, {"value", nullptr}}));
}

TEST_F(ExportDialogTest, TheGtkDialogSavesATypedNameWithTheJsonExtension) {
  AppProcess app(session, {});
  app.wait_page_ready();
  const auto folder = session.home() / "exports";
  std::filesystem::create_directories(folder);
  // The command waits for the dialog; the test answers it meanwhile.
  auto exported = std::async(std::launch::async, [&] {
    return page_invoke(app, "client_export_account", {{"passphrase", "pw"}});
  });
  std::string out;
  // One xdotool run chains the steps: wait for the window, focus the first match (%1), select the
  // proposed name with ctrl+a and type over it. The typed path is absolute, so it chooses the
  // folder too.
  const auto typed =
      run_tool({on_path("xdotool"), "search", "--sync", "--name", "^Save Velmor export$",
                "windowfocus", "--sync", "%1", "key", "--clearmodifiers", "ctrl+a", "type",
                "--delay", "20", (folder / "typed-name").string()},
               session.env({{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}}),
               std::chrono::seconds(60), &out);
  ASSERT_EQ(typed.exit_code, 0) << typed.err << out;
  // `type` takes every word after it as text, so the Return key is a second call.
  const auto entered =
      run_tool({on_path("xdotool"), "key", "--clearmodifiers", "Return"}, session.env());
  ASSERT_EQ(entered.exit_code, 0) << entered.err;
  ASSERT_EQ(exported.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto saved = folder / "typed-name.json";
  EXPECT_EQ(exported.get(), json({{"ok", true}, {"value", saved.string()}}));
  EXPECT_EQ(json::parse(read_file(saved))["format"], "velmor-account-export-pages-v1");
}

// The dialog confirms an overwrite only for the name typed: when the name with ".json" added is
// taken, the dialog comes back proposing that name, and cancelling it keeps the file.
TEST_F(ExportDialogTest, TheGtkDialogAsksAgainWhenTheCompletedNameIsTaken) {
  AppProcess app(session, {});
  app.wait_page_ready();
  const auto folder = session.home() / "exports";
  std::filesystem::create_directories(folder);
  const auto earlier = folder / "typed-name.json";
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // dialog opens.
  std::ofstream(earlier) << "an earlier export";
  const Env env =
      session.env({{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}});
  // The future's destructor waits for the thread, and app is declared earlier, so app outlives the
  // call even when an assertion leaves the test early.
  auto exported = std::async(std::launch::async, [&] {
    return page_invoke(app, "client_export_account", {{"passphrase", "pw"}});
  });
  std::string first;
  const auto found =
      run_tool({on_path("xdotool"), "search", "--sync", "--name", "^Save Velmor export$"}, env,
               std::chrono::seconds(60), &first);
  ASSERT_EQ(found.exit_code, 0) << found.err;
  // The search prints one window id per line. The first is kept because both dialogs have the same
  // title and only the id tells them apart.
  first = first.substr(0, first.find('\n'));
  const auto typed =
      run_tool({on_path("xdotool"), "windowfocus", "--sync", first, "key", "--clearmodifiers",
                "ctrl+a", "type", "--delay", "20", (folder / "typed-name").string()},
               env, std::chrono::seconds(60));
  ASSERT_EQ(typed.exit_code, 0) << typed.err;
  const auto entered =
      run_tool({on_path("xdotool"), "key", "--clearmodifiers", "Return"}, session.env());
  ASSERT_EQ(entered.exit_code, 0) << entered.err;

  // Waits for a dialog window other than the first: the one asking again.
  std::string second;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The loop also stops when the export finishes, since no second dialog can come after that.
  while (second.empty() && std::chrono::steady_clock::now() < deadline &&
         exported.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    std::string ids;
    (void)run_tool(
        {on_path("xdotool"), "search", "--onlyvisible", "--name", "^Save Velmor export$"}, env,
        std::chrono::seconds(10), &ids);
    // For "12\n34\n" the passes cut out "12" and "34", then at is 6 and the loop ends. Without a
    // final newline, min() makes end the size of the text.
    for (std::size_t at = 0; at < ids.size();) {
      const std::size_t end = std::min(ids.find('\n', at), ids.size());
      const std::string id = ids.substr(at, end - at);
      if (!id.empty() && id != first) second = id;
      at = end + 1;
    }
  }
  // The answer is fetched only if it is ready, as get() would otherwise block while the failure is
  // being reported.
  ASSERT_FALSE(second.empty()) << "no second dialog; the export answered "
                               << (exported.wait_for(std::chrono::seconds(0)) ==
                                           std::future_status::ready
                                       ? exported.get().dump()
                                       : "nothing");
  // The second dialog is still open here, so this shows that nothing was written before the user
  // decided.
  EXPECT_EQ(read_file(earlier), "an earlier export");
  const auto cancelled = run_tool(
      {on_path("xdotool"), "windowfocus", "--sync", second, "key", "--clearmodifiers", "Escape"},
      env, std::chrono::seconds(60));
  ASSERT_EQ(cancelled.exit_code, 0) << cancelled.err;
  ASSERT_EQ(exported.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(exported.get(), json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(read_file(earlier), "an earlier export");
  // The name as typed, without the extension, must not have been written either.
  EXPECT_FALSE(std::filesystem::exists(folder / "typed-name"));
}

}  // namespace
}  // namespace velmor::testing

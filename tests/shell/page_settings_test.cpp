// The Settings view in the real program: its startup box writes and removes the launch-at-login
// entry, and its export dialog saves the account export to the file the save dialog names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "shell_fixture.hpp"
#include "velmor/core/records/stored_session.hpp"
#include "velmor/testing/file_contents.hpp"
#include "velmor/testing/scoped_env.hpp"
#include "velmor/testing/service_stand_in.hpp"
#include "velmor/testing/sign_in_stand_in.hpp"
#include "velmor/testing/test_session.hpp"

namespace velmor::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using velmor::testing::read_file;

// Each test starts its program as a local object, so the program has ended before these members go
// away: the service answers and the session's folders exist for as long as it runs.
class PageSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A stored session the program reads at its start (keys in files: no session bus), for an
    // account the stand-in serves.
    ScopedEnv home("HOME", session.home().c_str());
    // Both variables are set in the test process because save_stored_credentials runs here, not in
    // the program. Without them the credentials would go by the environment of whoever runs the
    // tests.
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    ASSERT_TRUE(save_stored_credentials(user.credentials(service.url())).ok());
    // The served account takes the ids of the stored session, so that the program's start finds
    // the account it has credentials for.
    account.sub = user.sub;
    account.sid = user.sid;
    serve_account(service, account, "settings@example.test");
  }

  // Starts the program and opens the Settings view of the signed-in shell.
  void open_settings(AppProcess& app) {
    app.wait_page_ready();
    ASSERT_EQ(
        page_until(app, "return document.getElementById('app').dataset.screen ?? null", "shell"),
        "shell")
        << app.eval(kToast);
    app.eval("document.querySelector('[data-nav=\"settings\"]').click(); return null;");
    ASSERT_EQ(page_until(app, "return !!document.querySelector('.settings-view')", true), true);
  }

  ServiceStandIn service;
  TestSession user;
  StandInAccount account;
  ShellSession session;
};

TEST_F(PageSettingsTest, TheStartupBoxWritesAndRemovesTheLaunchAtLoginEntry) {
  // ShellSession::env passes config_dir() as XDG_CONFIG_HOME, so the entry lands in the session's
  // own folder and not among the real user's startup programs.
  const fs::path entry = session.config_dir() / "autostart" / "com.kaldrith.velmor.desktop";
  AppProcess app(session, {});
  open_settings(app);
  const std::string box = "document.getElementById('startup-enabled')";
  // Read back from the system: off, and enabled once known.
  ASSERT_EQ(page_until(app, "return " + box + ".disabled", false), false);
  EXPECT_EQ(app.eval("return " + box + ".checked"), false);
  EXPECT_FALSE(fs::exists(entry));

  app.eval(box + ".click(); return null;");
  // A click flips checked at once, before any file work could be done, so the wait also asks for a
  // box that is enabled again before the entry is looked for.
  EXPECT_EQ(page_until(app, "return " + box + ".checked && !" + box + ".disabled", true), true)
      << app.eval(kToast);
  ASSERT_TRUE(fs::exists(entry));
  const std::string text = read_file(entry);
  EXPECT_NE(text.find("Exec="), std::string::npos) << text;
  // The leading space makes this a separate argument after the program's path.
  EXPECT_NE(text.find(" --background"), std::string::npos) << text;

  // A new render reads the entry back.
  app.eval("document.querySelector('[data-nav=\"settings\"]').click(); return null;");
  EXPECT_EQ(page_until(app, "return " + box + ".checked && !" + box + ".disabled", true), true);

  app.eval(box + ".click(); return null;");
  EXPECT_EQ(page_until(app, "return !" + box + ".checked && !" + box + ".disabled", true), true)
      << app.eval(kToast);
  EXPECT_FALSE(fs::exists(entry));
}

TEST_F(PageSettingsTest, AnExportFromTheDialogWritesTheFilesTheSaveDialogsName) {
  service.set_default("POST", "/api/v1/account/export", StandInReply::json(200, {{"page", 1}}));
  service.set_default("GET", "/api/v1/vault/export",
                      StandInReply::json(200, {{"memories", json::array({"remembered"})}}));
  AppProcess app(session, {});
  open_settings(app);
  const fs::path account_file = session.home() / "account-export.json";
  const fs::path vault_file = session.home() / "vault-export.json";
  // Both answers are handed over before the click, in the order of the saves: the first path
  // receives the account export and the second the vault export, as the checks below show.
  EXPECT_EQ(app.request({{"op", "save_answer"}, {"path", account_file.string()}}),
            json({{"ok", true}}));
  EXPECT_EQ(app.request({{"op", "save_answer"}, {"path", vault_file.string()}}),
            json({{"ok", true}}));

  // One script fills both fields and confirms, so no other request comes between the opened dialog
  // and its use.
  app.eval(
      "document.getElementById('btn-account-export').click();"
      "document.getElementById('rights-account-passphrase').value = 'account password';"
      "document.getElementById('rights-vault-0').value = 'vault password';"
      "document.getElementById('btn-rights-confirm').click(); return null;");
  const std::string done = "Export complete: account metadata and 1 vaults saved.";
  EXPECT_EQ(page_until(app, "return document.getElementById('rights-progress')?.textContent", done),
            done);
  ASSERT_TRUE(fs::exists(account_file));
  const json saved = json::parse(read_file(account_file));
  EXPECT_EQ(saved["format"], "velmor-account-export-pages-v1");
  // The export wraps replies in a list: the single reply {"page": 1} is saved as [{"page": 1}].
  // The vault file below holds its reply unwrapped.
  EXPECT_EQ(saved["pages"], json::array({{{"page", 1}}}));
  ASSERT_TRUE(fs::exists(vault_file));
  EXPECT_EQ(json::parse(read_file(vault_file)), json({{"memories", json::array({"remembered"})}}));
  const auto vault_requests = service.requests_to("GET", "/api/v1/vault/export");
  ASSERT_EQ(vault_requests.size(), 1u);
  // The dialog's two inputs are still in the page after the export, and both passwords have been
  // emptied out of them.
  EXPECT_EQ(app.eval("return [...document.querySelectorAll('.modal input')].map((f) => f.value)"),
            json::array({"", ""}));
}

}  // namespace
}  // namespace velmor::testing

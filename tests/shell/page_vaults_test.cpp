// The vault screens in the real program: an account without a vault signs in, sets up its first
// vault on the first-vault screen, and finds it on the Vaults view, all through the native side
// against the service stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "shell_fixture.hpp"
#include "velmor/testing/service_stand_in.hpp"
#include "velmor/testing/sign_in_stand_in.hpp"
#include "velmor/testing/vault_list_stand_in.hpp"

namespace velmor::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(PageVaults, TheFirstVaultSetUpOnItsScreenShowsOnTheVaultsView) {
  // The session is stored in the secret service: this needs the keyring of the test run.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr) GTEST_SKIP() << "no session bus with a keyring";
  ServiceStandIn service;
  StandInAccount account;
  serve_account(service, account, account.envelope_email, /*first_vault_pending=*/true);
  // The account's vault list starts empty, so the setup creates the vault.
  StandInVaultList vaults{service};
  service.set_default("POST", "/api/v1/auth/passcode", StandInReply::json(200, {{"ok", true}}));
  service.set_default("POST", "/api/v1/auth/passcode/verify",
                      StandInReply::json(200, {{"valid", true}}));
  service.set_default("POST", "/api/v1/vaults/capsule", StandInReply::json(200, {{"ok", true}}));

  ShellSession session;
  AppProcess app(
      session, {},
      {{"VELMOR_TEST_DEFAULT_GATEWAY", service.url()}, {"DBUS_SESSION_BUS_ADDRESS", bus}});
  app.wait_page_ready();
  ASSERT_EQ(
      page_until(app, "return document.getElementById('btn-open-signin')?.disabled ?? null", false),
      false);
  app.eval("document.getElementById('btn-open-signin').click(); return null;");
  ASSERT_EQ(page_until(app, "return !!document.getElementById('auth-passphrase')", true), true);
  app.eval(fill_and_click(
      {{"auth-email", account.envelope_email}, {"auth-passphrase", account.password}},
      "btn-auth-submit"));
  ASSERT_EQ(page_until(app, "return document.getElementById('app').dataset.screen", "first-vault"),
            "first-vault")
      << app.eval(kToast);

  // From here on the service reports the first vault as set up.
  service.set_default("GET", "/api/v1/me",
                      StandInReply::json(200, {{"id", account.sub},
                                               {"email", account.envelope_email},
                                               {"vault_id", account.vault_id},
                                               {"primary_vault_initialized", true},
                                               {"entitlement", {{"vault_limit", 3}}}}));
  app.eval(fill_and_click({{"primary-vault-name", "Home memories"}, {"primary-vault-pin", "2468"}},
                          "btn-primary-vault-submit"));
  ASSERT_EQ(page_until(app, "return document.getElementById('app').dataset.screen", "shell"),
            "shell")
      << app.eval(kToast);
  auto created = service.requests_to("POST", "/api/v1/vaults");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].json_body(),
            json({{"display_name", "Home memories"}, {"user_vault_id", "primary"}}));

  app.eval("document.querySelector('[data-nav=\"vaults\"]').click(); return null;");
  EXPECT_EQ(page_until(app,
                       "return [...document.querySelectorAll('.vault-card h3')]"
                       ".map((h) => h.textContent)",
                       json::array({"Home memories"})),
            json::array({"Home memories"}));
  EXPECT_EQ(app.eval("return document.querySelector('.vault-alias').textContent"),
            "VaultID: primary");
}

}  // namespace
}  // namespace velmor::testing

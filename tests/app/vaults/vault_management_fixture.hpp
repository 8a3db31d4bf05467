#pragma once
// A signed-in user with two listed vaults on the service stand-in, and the vault commands run
// through the command table as the page calls them. The stored session selects the first vault,
// keeps a passphrase for both and has an account auth secret.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "fixtures/bridge_fixture.hpp"
#include "velmor/app/commands/command_table.hpp"
#include "velmor/core/records/vault_passphrase_map.hpp"
#include "velmor/testing/sign_in_stand_in.hpp"
#include "velmor/testing/vault_list_stand_in.hpp"

namespace velmor::app {

inline constexpr std::string_view kSelectedVault = "vlt_0b5c7a4e-9d1f-4a53-8c1e-2f6b8d9e0a11";
inline constexpr std::string_view kOtherVault = "vlt_5a1e2d3c-4b5a-4968-8776-655443322110";
inline constexpr std::string_view kAccountAuthSecret =
    "va1_00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class VaultCommandTest : public BridgeTest {
 protected:
  void SetUp() override {
    credentials.account_auth_secret = SecretString(kAccountAuthSecret);
    passphrase_map_assign(credentials.vault_passphrases, kSelectedVault, "selected passphrase");
    passphrase_map_assign(credentials.vault_passphrases, kOtherVault, "other passphrase");
    BridgeTest::SetUp();
    environment.default_gateway_url = service.url();
    account.sub = session.sub;
    account.sid = session.sid;
    account.vault_id = std::string(kSelectedVault);
    testing::serve_account(service, account, "someone@example.test");
    vaults.emplace(service);  // after the account's own one-vault list
    vaults->add(kSelectedVault, "Primary", "primary");
    vaults->add(kOtherVault, "Work", "work");
  }

  // What the service opens a passphrase envelope against: this session's account and
  // installation, `vault` as scope and `label` as context.
  testing::EnvelopeExpectation envelope_for(std::string_view vault, std::string_view label) const {
    return {session.sub, vault, session.installation.install_id, label};
  }

  // The secret of an envelope carried in a body member, opened as the service does; "" (and a
  // test failure) when it does not open.
  static std::string open_body_envelope(const nlohmann::json& member,
                                        const testing::EnvelopeExpectation& expected) {
    EXPECT_TRUE(member.is_string()) << member.dump();
    if (!member.is_string()) return "";
    auto opened = testing::open_passphrase_envelope_for_tests(member.get<std::string>(), expected);
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error());
    if (!opened.ok()) return "";
    const auto bytes = opened->secret.span();
    return std::string(bytes.begin(), bytes.end());
  }

  // The passphrase the stored session keeps for `vault_id` in its map, or "".
  std::string saved_passphrase(std::string_view vault_id) {
    const StoredCredentials now = stored();
    auto it = now.vault_passphrases.find(vault_id);
    return it == now.vault_passphrases.end() ? "" : std::string(it->second.view());
  }

  // The number of requests that the vault commands send, whatever the route.
  std::size_t vault_requests() const {
    std::size_t n = 0;
    for (const auto& r : service.requests()) {
      n += r.path.rfind("/api/v1/vaults/", 0) == 0 ? 1 : 0;
    }
    return n;
  }

  testing::StandInAccount account;
  std::optional<testing::StandInVaultList> vaults;
};

}  // namespace velmor::app

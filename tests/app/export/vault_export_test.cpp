// The vault export: the secret and header chosen, the body saved as it came, the size limit and
// one renewal on 401.
#include "velmor/app/export/vault_export.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "fixtures/page_command_fixture.hpp"
#include "save_dialog_stand_in.hpp"
#include "velmor/testing/file_contents.hpp"
#include "velmor/testing/temp_home.hpp"

namespace velmor::app {
namespace {

using nlohmann::json;
using testing::StandInReply;

constexpr std::string_view kVaultExportPath = "/api/v1/vault/export";
constexpr std::string_view kExportVault = "vlt_0b5c7a4e-9d1f-4a53-8c1e-2f6b8d9e0a11";
constexpr std::string_view kVaultAuthSecret =
    "va1_00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

using velmor::testing::read_file;

class VaultExportTest : public PageCommandTest {
 protected:
  // The account secret goes into the credentials before the base class sets up the session. Set
  // after that call, it would need storing again, as the test without an account secret does.
  void SetUp() override {
    credentials.account_auth_secret = SecretString(kVaultAuthSecret);
    PageCommandTest::SetUp();
  }
  // Each call makes a new dialog, so dialog->asked() describes the latest export only. The answer
  // already ends in ".json", so one question is enough.
  CommandAnswer export_vault(std::string_view passphrase, std::string_view vault = kExportVault) {
    dialog = std::make_shared<SaveDialogStandIn>(target());
    return call("client_export_vault", {{"vaultId", vault}, {"passphrase", passphrase}},
                answered_with(dialog));
  }
  std::filesystem::path target() const { return out.path() / "vault.json"; }
  // The secret in `header` of `request`, opened as the service does.
  std::string opened(const testing::RecordedRequest& request, std::string_view header) const {
    // The envelope opens only for the same account, vault, installation and request it was sealed
    // for. The vault is fixed to kExportVault, so this helper suits exports of that vault alone. A
    // failed opening is reported as a test failure and gives an empty string.
    auto secret = testing::open_envelope_header(
        request, header,
        {session.sub, kExportVault, session.installation.install_id, "GET /api/v1/vault/export"});
    EXPECT_TRUE(secret.ok()) << (secret.ok() ? "" : secret.error());
    return secret.ok() ? *secret : "";
  }

  testing::TempDir out;
  std::shared_ptr<SaveDialogStandIn> dialog;
};

TEST_F(VaultExportTest, AnEmptyPasswordUsesTheAccountSecretAndAGivenOneTheVaultPassword) {
  service.set_default("GET", std::string(kVaultExportPath),
                      StandInReply::text(200, "{\"memories\":[]}"));
  ASSERT_EQ(answer_text_of(export_vault("")), json(target().string()).dump());
  ASSERT_EQ(answer_text_of(export_vault("legacy pw")), json(target().string()).dump());
  const auto sent = service.requests_to("GET", kVaultExportPath);
  ASSERT_EQ(sent.size(), 2u);
  // Whichever secret is used, the request names its vault in a header and carries a valid proof
  // from this installation.
  for (const auto& r : sent) {
    EXPECT_EQ(r.header("X-Velmor-Target-Vault-ID"), std::string(kExportVault));
    EXPECT_TRUE(testing::proof_verifies(r, session.installation.public_key, session.sid));
  }
  EXPECT_EQ(opened(sent[0], "X-Velmor-Account-Key-Envelope"), kVaultAuthSecret);
  // The two secret headers exclude each other: an empty password sends only the account envelope,
  // a given one only the vault passphrase.
  EXPECT_FALSE(sent[0].header("X-Velmor-Vault-Passphrase"));
  EXPECT_EQ(opened(sent[1], "X-Velmor-Vault-Passphrase"), "legacy pw");
  EXPECT_FALSE(sent[1].header("X-Velmor-Account-Key-Envelope"));
  // No vault list to read: the dialog names the vault by its id.
  EXPECT_EQ(dialog->asked()[0].title, "Save Velmor export of " + std::string(kExportVault));
  EXPECT_EQ(dialog->asked()[0].default_name,
            "velmor-vault-export-" + std::string(kExportVault) + ".json");
}

TEST_F(VaultExportTest, TheSaveDialogNamesTheVaultAndItsOwnFileName) {
  service.set_default("GET", std::string(kVaultExportPath),
                      StandInReply::text(200, "{\"memories\":[]}"));
  // The other vault is listed first, so taking the first entry instead of matching the id would
  // give "Primary" and fail below.
  const json other = {{"id", "vlt_1f2e3d4c-5b6a-4978-8a9b-0c1d2e3f4a5b"},
                      {"user_vault_id", "primary"},
                      {"name", "Primary"},
                      {"active", true},
                      {"status", "ready"}};
  const json mine = {{"id", kExportVault},
                     {"user_vault_id", "research"},
                     {"name", "Research notes"},
                     {"active", true},
                     {"status", "ready"}};
  service.set_default("GET", "/api/v1/vaults", StandInReply::json(200, json::array({other, mine})));
  ASSERT_EQ(answer_text_of(export_vault("")), json(target().string()).dump());
  ASSERT_EQ(dialog->asked().size(), 1u);
  // The title takes the vault's name, while the file name takes its user_vault_id.
  EXPECT_EQ(dialog->asked()[0].title, "Save Velmor export of Research notes");
  EXPECT_EQ(dialog->asked()[0].default_name, "velmor-vault-export-research.json");
}

TEST(VaultExportNaming, TheFileNameKeepsOnlyPlainCharactersOfTheAlias) {
  struct Case {
    const char* alias;
    const char* file;
  };
  // Each byte that is not plain becomes one "-". In the third case the slash, the backslash and
  // the space give one each and the two bytes of the accented letter give two, so the result is
  // "a-b-c-d--". Dots are kept.
  const Case cases[] = {
      {"work-memory", "velmor-vault-export-work-memory.json"},
      // No folder separator survives; the prefix keeps dots from starting the name.
      {"../../etc/x", "velmor-vault-export-..-..-etc-x.json"},
      {"a/b\\c d\xC3\xA9", "velmor-vault-export-a-b-c-d--.json"},
      {".hidden", "velmor-vault-export-.hidden.json"},
      // No alias: the vault id names the file.
      {"", "velmor-vault-export-vlt_1.json"},
  };
  for (const auto& c : cases) {
    ClientVaultSummary vault;
    vault.id = "vlt_1";
    vault.user_vault_id = c.alias;
    vault.name = "Notes";
    EXPECT_EQ(vault_export_naming("vlt_1", &vault).default_name, c.file) << c.alias;
  }
  // An alias of 100 characters is cut to 64. This vault has no name set, so the title falls back
  // to the id passed in.
  ClientVaultSummary long_alias;
  long_alias.user_vault_id = std::string(100, 'x');
  EXPECT_EQ(vault_export_naming("vlt_1", &long_alias).default_name,
            "velmor-vault-export-" + std::string(64, 'x') + ".json");
  EXPECT_EQ(vault_export_naming("vlt_1", &long_alias).title, "Save Velmor export of vlt_1");
}

TEST_F(VaultExportTest, WithoutAnAccountSecretAnEmptyPasswordFailsBeforeSending) {
  credentials.account_auth_secret = SecretString();
  // The command works from the stored credentials; without this save it would still find the
  // account secret.
  ASSERT_TRUE(save_stored_credentials(credentials));
  EXPECT_EQ(answer_text_of(export_vault("")),
            "error: validation error: invalid vault passphrase length");
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(VaultExportTest, AMalformedVaultIdIsRefusedBeforeAnythingElse) {
  // Signed out, a well-formed id gets "Sign in first.", as the last call confirms. Any other error
  // for a bad id therefore proves that the id is checked before the session.
  sign_out();
  // The id travels in a request header, where a line break would begin another header.
  for (std::string_view bad : {"vlt_0b5c7a4e\r\nX-Injected: 1", "", "not a vault"}) {
    const CommandAnswer answer = export_vault("pw", bad);
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error(), "Sign in first.") << bad;
  }
  EXPECT_EQ(answer_text_of(export_vault("pw")), "error: Sign in first.");
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(VaultExportTest, TheBodyIsSavedAsItCameAndIllFormedBytesAreReplaced) {
  const std::string not_json = "plain text \xC3\xA9 \xF0\x9F\x98\x80, not JSON";
  service.script("GET", std::string(kVaultExportPath), StandInReply::text(200, not_json));
  ASSERT_TRUE(export_vault("pw"));
  EXPECT_EQ(read_file(target()), not_json);

  // The lone FF and the cut-off sequence E2 82 each become one replacement character, EF BF BD, so
  // two bytes can give one mark. The literals are split because b and c are hex digits and would
  // otherwise be read as part of the escape.
  service.script("GET", std::string(kVaultExportPath),
                 StandInReply::text(200,
                                    "a\xFF"
                                    "b\xE2\x82"
                                    "c"));
  ASSERT_TRUE(export_vault("pw"));
  EXPECT_EQ(read_file(target()),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c");
}

TEST_F(VaultExportTest, ABodyOfTheLimitIsSavedAndOneByteMoreFails) {
  // The limit is 10 * 1024 * 1024 bytes and is inclusive.
  const std::string limit(10485760, 'x');
  service.script("GET", std::string(kVaultExportPath), StandInReply::text(200, limit));
  ASSERT_TRUE(export_vault("pw"));
  EXPECT_EQ(std::filesystem::file_size(target()), limit.size());
  // The first file has to go, or the last check would find it and not show whether the oversized
  // body was written.
  std::filesystem::remove(target());

  service.script("GET", std::string(kVaultExportPath), StandInReply::text(200, limit + "x"));
  EXPECT_FALSE(export_vault("pw"));
  EXPECT_FALSE(std::filesystem::exists(target()));
}

TEST_F(VaultExportTest, A401RenewsOnceAndRepeatsWithANewlySealedSecret) {
  renew_with_fresh_pairs();
  // Scripted replies are used in order: the first attempt gets the 401, the repeat gets the body.
  service.script("GET", std::string(kVaultExportPath),
                 StandInReply::json(401, {{"error", "expired"}}));
  service.script("GET", std::string(kVaultExportPath), StandInReply::text(200, "{}"));
  ASSERT_TRUE(export_vault(""));
  auto sent = service.requests_to("GET", kVaultExportPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(bearer_of(sent[0]), bearer_of(sent[1]));
  // The secret is the same but the envelopes differ, so the repeat seals it anew instead of
  // copying the first header.
  EXPECT_NE(sent[0].header("X-Velmor-Account-Key-Envelope"),
            sent[1].header("X-Velmor-Account-Key-Envelope"));
  EXPECT_EQ(opened(sent[1], "X-Velmor-Account-Key-Envelope"), kVaultAuthSecret);
  EXPECT_EQ(service.count("POST", "/api/v1/auth/refresh"), 1u);

  // With two refusals in a row the command gives up after one repeat. The count of 4 is two
  // requests from the first export and two from this one.
  service.script("GET", std::string(kVaultExportPath),
                 StandInReply::json(401, {{"error", "expired"}}));
  service.script("GET", std::string(kVaultExportPath),
                 StandInReply::json(401, {{"error", "expired"}}));
  EXPECT_EQ(answer_text_of(export_vault("pw")),
            "error: Your account could not be verified. Sign in again to continue.");
  EXPECT_EQ(service.count("GET", kVaultExportPath), 4u);
}

}  // namespace
}  // namespace velmor::app

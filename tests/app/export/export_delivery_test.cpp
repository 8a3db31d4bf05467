// The export delivered by e-mail: the open request, the uploads of the pending vaults and the
// finish request.
#include <gtest/gtest.h>

#include "fixtures/page_command_fixture.hpp"

namespace velmor::app {
namespace {

using nlohmann::json;
using testing::StandInReply;

constexpr std::string_view kOpen = "/api/v1/account/export-delivery";
constexpr std::string_view kAuthSecret =
    "va1_00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr std::string_view kLabel = "POST /api/v1/account/export-delivery/vault";

std::string upload_path(std::string_view vault) {
  return "/api/v1/account/export-delivery/del_1/vaults/" + std::string(vault);
}
const std::string kFinish = "/api/v1/account/export-delivery/del_1/finalize";

json uploading(json expected, json completed = json::array()) {
  return {{"id", "del_1"},
          {"status", "uploading"},
          {"expected_vaults", std::move(expected)},
          {"completed_vaults", std::move(completed)},
          {"extra", 1}};
}

class ExportDeliveryTest : public PageCommandTest {
 protected:
  void SetUp() override {
    credentials.account_auth_secret = SecretString(kAuthSecret);
    PageCommandTest::SetUp();
  }
  CommandAnswer request(json vault_passphrases = json::object()) {
    return call("client_request_email_export",
                {{"passphrase", "account pw"}, {"vaultPassphrases", std::move(vault_passphrases)}});
  }
  // The uploads in order of arrival, as paths.
  std::vector<std::string> uploads() const {
    std::vector<std::string> paths;
    for (const auto& r : service.requests()) {
      if (r.path.find("/vaults/") != std::string::npos) paths.push_back(r.path);
    }
    return paths;
  }
  std::string opened(const testing::RecordedRequest& r, std::string_view header,
                     std::string_view vault) const {
    auto secret = testing::open_envelope_header(
        r, header, {session.sub, vault, session.installation.install_id, kLabel});
    EXPECT_TRUE(secret.ok()) << (secret.ok() ? "" : secret.error());
    return secret.ok() ? *secret : "";
  }
};

TEST_F(ExportDeliveryTest, AReplyThatIsNotUploadingIsTheAnswerAfterTheOpenRequestAlone) {
  const json replies[] = {
      {{"id", "del_1"}, {"status", "queued"}, {"expected_vaults", {"vlt_a"}}},
      {{"id", "del_1"}, {"expected_vaults", {"vlt_a"}}},
      {{"status", "Uploading"}},
      json::array({"uploading"}),
  };
  for (const json& reply : replies) {
    service.script("POST", kOpen, StandInReply::json(200, reply));
    EXPECT_EQ(answer_text_of(request()), reply.dump());
  }
  const auto opens = service.requests_to("POST", kOpen);
  ASSERT_EQ(opens.size(), 4u);
  EXPECT_EQ(opens[0].body, R"({"passphrase":"account pw"})");
  EXPECT_TRUE(testing::proof_verifies(opens[0], session.installation.public_key, session.sid));
  EXPECT_EQ(service.requests().size(), 4u);
}

TEST_F(ExportDeliveryTest, PendingVaultsAreUploadedInOrderWithTheirSecretThenFinished) {
  service.script("POST", kOpen,
                 StandInReply::json(200, uploading({"vlt_a", "vlt_done", 7, "vlt_a", "vlt_c"},
                                                   {"vlt_done", nullptr})));
  for (auto vault : {"vlt_a", "vlt_c"}) {
    service.set_default("POST", upload_path(vault), StandInReply::empty(204));
  }
  service.script("POST", kFinish, StandInReply::json(200, {{"status", "sent"}}));
  ASSERT_EQ(answer_text_of(request({{"vlt_a", "vault a pw"}, {"vlt_other", "x"}})),
            R"({"status":"sent"})");

  EXPECT_EQ(uploads(), (std::vector<std::string>{upload_path("vlt_a"), upload_path("vlt_a"),
                                                 upload_path("vlt_c")}));
  const auto a = service.requests_to("POST", upload_path("vlt_a"));
  EXPECT_EQ(opened(a[0], "X-Velmor-Vault-Passphrase", "vlt_a"), "vault a pw");
  EXPECT_FALSE(a[0].header("X-Velmor-Target-Vault-ID"));
  EXPECT_TRUE(a[0].body.empty());
  EXPECT_TRUE(testing::proof_verifies(a[0], session.installation.public_key, session.sid));
  const auto c = service.requests_to("POST", upload_path("vlt_c"));
  EXPECT_EQ(opened(c[0], "X-Velmor-Account-Key-Envelope", "vlt_c"), kAuthSecret);
  EXPECT_FALSE(c[0].header("X-Velmor-Vault-Passphrase"));
  const auto finish = service.requests_to("POST", kFinish);
  ASSERT_EQ(finish.size(), 1u);
  EXPECT_EQ(finish[0].body, "{}");
}

TEST_F(ExportDeliveryTest, NothingPendingGoesStraightToTheFinish) {
  service.script("POST", kOpen, StandInReply::json(200, uploading({"vlt_a"}, {"vlt_a"})));
  service.script("POST", kFinish, StandInReply::json(200, {{"ok", true}}));
  EXPECT_EQ(answer_text_of(request()), R"({"ok":true})");
  EXPECT_TRUE(uploads().empty());
}

TEST_F(ExportDeliveryTest, ChoiceFailuresEndTheCommandBeforeTheUpload) {
  service.set_default("POST", kOpen, StandInReply::json(200, uploading({"vlt_a"})));
  // An empty entry is used, not passed over for the account secret.
  EXPECT_EQ(answer_text_of(request({{"vlt_a", ""}})),
            "error: validation error: invalid vault passphrase length");
  credentials.account_auth_secret = SecretString();
  ASSERT_TRUE(save_stored_credentials(credentials));
  EXPECT_EQ(answer_text_of(request()),
            "error: This older vault needs its original password to prepare the export. Your "
            "data has not been changed.");
  service.script("POST", kOpen, StandInReply::json(200, {{"status", "uploading"}, {"id", 5}}));
  EXPECT_EQ(answer_text_of(request()), "error: The server returned an invalid export request.");
  EXPECT_TRUE(uploads().empty());
  EXPECT_EQ(service.count("POST", kFinish), 0u);
}

TEST_F(ExportDeliveryTest, AFailureOnTheSecondOfThreeStopsTheCommand) {
  service.script("POST", kOpen, StandInReply::json(200, uploading({"vlt_a", "vlt_b", "vlt_c"})));
  service.set_default("POST", upload_path("vlt_a"), StandInReply::empty(200));
  service.set_default("POST", upload_path("vlt_b"), StandInReply::json(500, {{"error", "boom"}}));
  service.set_default("POST", upload_path("vlt_c"), StandInReply::empty(200));
  const CommandAnswer answer = request();
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("Server error (500)"), std::string::npos) << answer.error();
  EXPECT_EQ(uploads(), (std::vector<std::string>{upload_path("vlt_a"), upload_path("vlt_b")}));
  EXPECT_EQ(service.count("POST", kFinish), 0u);
}

TEST_F(ExportDeliveryTest, A401RenewsForThatVaultOnlyAndTheNextStartsFromTheFirstSession) {
  renew_with_fresh_pairs();
  service.script("POST", kOpen, StandInReply::json(200, uploading({"vlt_a", "vlt_b"})));
  service.script("POST", upload_path("vlt_a"), StandInReply::json(401, {{"error", "expired"}}));
  service.script("POST", upload_path("vlt_a"), StandInReply::empty(200));
  service.script("POST", upload_path("vlt_b"), StandInReply::empty(200));
  service.script("POST", kFinish, StandInReply::json(200, {{"done", true}}));
  EXPECT_EQ(answer_text_of(request()), R"({"done":true})");

  const auto a = service.requests_to("POST", upload_path("vlt_a"));
  ASSERT_EQ(a.size(), 2u);
  EXPECT_NE(bearer_of(a[0]), bearer_of(a[1]));
  EXPECT_EQ(opened(a[1], "X-Velmor-Account-Key-Envelope", "vlt_a"), kAuthSecret);
  const auto b = service.requests_to("POST", upload_path("vlt_b"));
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(bearer_of(b[0]), bearer_of(a[0]));
  EXPECT_EQ(service.count("POST", "/api/v1/auth/refresh"), 1u);
}

TEST_F(ExportDeliveryTest, SignedOutAndABadArgumentSendNothing) {
  EXPECT_FALSE(call("client_request_email_export",
                    {{"passphrase", "pw"}, {"vaultPassphrases", {{"vlt_a", 1}}}}));
  sign_out();
  EXPECT_EQ(answer_text_of(request()), "error: Sign in first.");
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace velmor::app

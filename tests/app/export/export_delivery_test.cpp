// The export delivered by e-mail: the open request, the uploads of the pending vaults and the
// finish request.
#include <gtest/gtest.h>

#include "fixtures/page_command_fixture.hpp"

namespace velmor::app {
namespace {

using nlohmann::json;
using testing::StandInReply;

constexpr std::string_view kOpen = "/api/v1/account/export-delivery";
// The fixture stores this as the account secret, and it is expected back in the envelope of each
// vault that was given no passphrase of its own.
constexpr std::string_view kAuthSecret =
    "va1_00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// Vault ids as the service gives them: `vlt_` and a UUID.
constexpr const char* kVaultA = "vlt_3f2a9c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b";
constexpr const char* kVaultB = "vlt_4a3b2c1d-6e5f-4a7b-8c9d-0e1f2a3b4c5d";
// This id has its 32 hex digits without hyphens. That form is accepted too, and it goes into the
// path unchanged.
constexpr const char* kVaultC = "vlt_5b4c3d2e1f0a4b9c8d7e6f5a4b3c2d1e";
constexpr const char* kVaultDone = "vlt_6c5d4e3f-2a1b-4c0d-9e8f-7a6b5c4d3e2f";
// A passphrase is given for this vault although no reply lists it, to show that such an entry is
// ignored.
constexpr const char* kVaultOther = "vlt_7d6e5f4a-3b2c-4d1e-8f9a-0b1c2d3e4f5a";
// The envelopes are opened with this label for each vault: it names the route without the delivery
// id or the vault id.
constexpr std::string_view kLabel = "POST /api/v1/account/export-delivery/vault";

std::string upload_path(std::string_view vault) {
  return "/api/v1/account/export-delivery/del_1/vaults/" + std::string(vault);
}
// The id in this path and in upload_path must be the one that uploading() puts into the reply.
const std::string kFinish = "/api/v1/account/export-delivery/del_1/finalize";

// The additional member shows that fields the command does not know do no harm.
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
    // The secret is set before the base class prepares the session. A test that changes it later
    // has to save the credentials again.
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
      // Only upload paths contain this part; the open and finish paths do not.
      if (r.path.find("/vaults/") != std::string::npos) paths.push_back(r.path);
    }
    return paths;
  }
  // The envelope is opened for one user, vault, installation and label. A failure is reported and
  // gives an empty string, so the caller's comparison with the expected secret fails as well.
  std::string opened(const testing::RecordedRequest& r, std::string_view header,
                     std::string_view vault) const {
    auto secret = testing::open_envelope_header(
        r, header, {session.sub, vault, session.installation.install_id, kLabel});
    EXPECT_TRUE(secret.ok()) << (secret.ok() ? "" : secret.error());
    return secret.ok() ? *secret : "";
  }
};

TEST_F(ExportDeliveryTest, AReplyThatIsNotUploadingIsTheAnswerAfterTheOpenRequestAlone) {
  // The status must be exactly "uploading": another word, a missing status, a capital letter and a
  // reply that is no object each make the reply itself the answer. The lists and ids in these
  // replies are not looked at.
  const json replies[] = {
      {{"id", "del_1"}, {"status", "queued"}, {"expected_vaults", {kVaultA}}},
      {{"id", "del_1"}, {"expected_vaults", {kVaultA}}},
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
  // Four replies, four requests in all: no upload and no finish followed any of them.
  EXPECT_EQ(service.requests().size(), 4u);
}

TEST_F(ExportDeliveryTest, PendingVaultsAreUploadedInOrderWithTheirSecretThenFinished) {
  // Five entries are expected: A, the finished vault, the number 7, A again and C. The finished
  // vault drops out, the number is passed over, and the repeated A stays, so the uploads are A, A,
  // C.
  service.script("POST", kOpen,
                 StandInReply::json(200, uploading({kVaultA, kVaultDone, 7, kVaultA, kVaultC},
                                                   {kVaultDone, nullptr})));
  // A default reply serves any number of requests, which the two uploads of A need.
  for (auto vault : {kVaultA, kVaultC}) {
    service.set_default("POST", upload_path(vault), StandInReply::empty(204));
  }
  service.script("POST", kFinish, StandInReply::json(200, {{"status", "sent"}}));
  ASSERT_EQ(answer_text_of(request({{kVaultA, "vault a pw"}, {kVaultOther, "x"}})),
            R"({"status":"sent"})");

  EXPECT_EQ(uploads(), (std::vector<std::string>{upload_path(kVaultA), upload_path(kVaultA),
                                                 upload_path(kVaultC)}));
  const auto a = service.requests_to("POST", upload_path(kVaultA));
  // A was given a passphrase, so that is what its header holds; C has none and falls back to the
  // account secret.
  EXPECT_EQ(opened(a[0], "X-Velmor-Vault-Passphrase", kVaultA), "vault a pw");
  // The vault is named by the path alone, and the secret travels in a header, which leaves the
  // body empty.
  EXPECT_FALSE(a[0].header("X-Velmor-Target-Vault-ID"));
  EXPECT_TRUE(a[0].body.empty());
  EXPECT_TRUE(testing::proof_verifies(a[0], session.installation.public_key, session.sid));
  const auto c = service.requests_to("POST", upload_path(kVaultC));
  EXPECT_EQ(opened(c[0], "X-Velmor-Account-Key-Envelope", kVaultC), kAuthSecret);
  EXPECT_FALSE(c[0].header("X-Velmor-Vault-Passphrase"));
  const auto finish = service.requests_to("POST", kFinish);
  ASSERT_EQ(finish.size(), 1u);
  EXPECT_EQ(finish[0].body, "{}");
}

TEST_F(ExportDeliveryTest, NothingPendingGoesStraightToTheFinish) {
  // The only expected vault is also completed, so the list of uploads is empty and the finish
  // request still goes out.
  service.script("POST", kOpen, StandInReply::json(200, uploading({kVaultA}, {kVaultA})));
  service.script("POST", kFinish, StandInReply::json(200, {{"ok", true}}));
  EXPECT_EQ(answer_text_of(request()), R"({"ok":true})");
  EXPECT_TRUE(uploads().empty());
}

TEST_F(ExportDeliveryTest, ChoiceFailuresEndTheCommandBeforeTheUpload) {
  // Both requests that follow get this reply. The first fails because the empty passphrase has an
  // invalid length, the second because the vault has neither a passphrase nor an account secret to
  // fall back on.
  service.set_default("POST", kOpen, StandInReply::json(200, uploading({kVaultA})));
  // An empty entry is used, not passed over for the account secret.
  EXPECT_EQ(answer_text_of(request({{kVaultA, ""}})),
            "error: validation error: invalid vault passphrase length");
  credentials.account_auth_secret = SecretString();
  // The command works with the stored credentials, so changing the fixture's copy has no effect
  // until it is saved.
  ASSERT_TRUE(save_stored_credentials(credentials));
  EXPECT_EQ(answer_text_of(request()),
            "error: This older vault needs its original password to prepare the export. Your "
            "data has not been changed.");
  // A scripted reply is used ahead of the default one. Its id is a number, not a text, so the
  // request is refused.
  service.script("POST", kOpen, StandInReply::json(200, {{"status", "uploading"}, {"id", 5}}));
  EXPECT_EQ(answer_text_of(request()), "error: The server returned an invalid export request.");
  EXPECT_TRUE(uploads().empty());
  EXPECT_EQ(service.count("POST", kFinish), 0u);
}

// Ids go into the upload and finish paths, so one that could change the path (or is no id of
// the service's form) is refused before anything more is sent.
TEST_F(ExportDeliveryTest, IdsThatDoNotFitAPathAreRefusedBeforeAnyUpload) {
  struct Case {
    const char* delivery_id;
    json expected;
  };
  // The first six rows pair a bad delivery id with a good vault; the other seven pair a good
  // delivery id with a bad vault. Two of those list a good vault ahead of the bad one, so the
  // whole list has to be checked before the first upload starts.
  const Case cases[] = {
      {"del_1/../../me", json::array({kVaultA})},
      {"del 1", json::array({kVaultA})},
      {"del_1?x=1", json::array({kVaultA})},
      {"del%2F1", json::array({kVaultA})},
      {"", json::array({kVaultA})},
      {"del.1", json::array({kVaultA})},
      {"del_1", json::array({kVaultA, "vlt_a"})},
      {"del_1", json::array({kVaultA, "../finalize"})},
      {"del_1", json::array({"vlt_3f2a9c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b/../x"})},
      {"del_1", json::array({"vlt_{3f2a9c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b}"})},
      {"del_1", json::array({"vlt_urn:uuid:3f2a9c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b"})},
      {"del_1", json::array({"VLT_3f2a9c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b"})},
      {"del_1", json::array({"3f2a9c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b"})},
  };
  for (const Case& c : cases) {
    json reply = uploading(c.expected);
    // The helper fills in del_1, so the id under test replaces it.
    reply["id"] = c.delivery_id;
    service.script("POST", kOpen, StandInReply::json(200, reply));
    EXPECT_EQ(answer_text_of(request()), "error: The server returned an invalid export request.")
        << reply.dump();
  }
  EXPECT_TRUE(uploads().empty());
  // One request per row means that only the open requests were sent.
  EXPECT_EQ(service.requests().size(), std::size(cases));
  // A long id of the allowed characters, and an odd id already completed, pass.
  const std::string long_id(128, 'd');
  // The odd vault id is already completed, so it is never put into a path and its form does not
  // matter.
  json reply = uploading({kVaultA, "vlt_odd"}, {"vlt_odd"});
  reply["id"] = long_id;
  service.script("POST", kOpen, StandInReply::json(200, reply));
  const std::string prefix = "/api/v1/account/export-delivery/" + long_id;
  service.script("POST", prefix + "/vaults/" + kVaultA, StandInReply::empty(204));
  service.script("POST", prefix + "/finalize", StandInReply::json(200, {{"ok", true}}));
  EXPECT_EQ(answer_text_of(request()), R"({"ok":true})");
  reply["id"] = long_id + "d";
  service.script("POST", kOpen, StandInReply::json(200, reply));
  EXPECT_EQ(answer_text_of(request()), "error: The server returned an invalid export request.");
}

TEST_F(ExportDeliveryTest, AFailureOnTheSecondOfThreeStopsTheCommand) {
  // Vault A goes through, B fails with 500, and neither C nor the finish request is sent. The
  // upload of A is not taken back.
  service.script("POST", kOpen, StandInReply::json(200, uploading({kVaultA, kVaultB, kVaultC})));
  service.set_default("POST", upload_path(kVaultA), StandInReply::empty(200));
  service.set_default("POST", upload_path(kVaultB), StandInReply::json(500, {{"error", "boom"}}));
  service.set_default("POST", upload_path(kVaultC), StandInReply::empty(200));
  const CommandAnswer answer = request();
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("Server error (500)"), std::string::npos) << answer.error();
  EXPECT_EQ(uploads(), (std::vector<std::string>{upload_path(kVaultA), upload_path(kVaultB)}));
  EXPECT_EQ(service.count("POST", kFinish), 0u);
}

TEST_F(ExportDeliveryTest, A401RenewsForThatVaultOnlyAndTheNextStartsFromTheFirstSession) {
  renew_with_fresh_pairs();
  service.script("POST", kOpen, StandInReply::json(200, uploading({kVaultA, kVaultB})));
  // The two replies for A are used in order: the 401 starts a renewal and the repeated upload then
  // gets the 200.
  service.script("POST", upload_path(kVaultA), StandInReply::json(401, {{"error", "expired"}}));
  service.script("POST", upload_path(kVaultA), StandInReply::empty(200));
  service.script("POST", upload_path(kVaultB), StandInReply::empty(200));
  service.script("POST", kFinish, StandInReply::json(200, {{"done", true}}));
  EXPECT_EQ(answer_text_of(request()), R"({"done":true})");

  const auto a = service.requests_to("POST", upload_path(kVaultA));
  ASSERT_EQ(a.size(), 2u);
  EXPECT_NE(bearer_of(a[0]), bearer_of(a[1]));
  // The repeated upload must again carry an envelope that opens to the secret, not just a new
  // token.
  EXPECT_EQ(opened(a[1], "X-Velmor-Account-Key-Envelope", kVaultA), kAuthSecret);
  const auto b = service.requests_to("POST", upload_path(kVaultB));
  ASSERT_EQ(b.size(), 1u);
  // B is sent with the token of A's first attempt, since the session renewed for A is not carried
  // over to the next vault.
  EXPECT_EQ(bearer_of(b[0]), bearer_of(a[0]));
  // B was accepted at once, so the one renewal made for A is all there is.
  EXPECT_EQ(service.count("POST", "/api/v1/auth/refresh"), 1u);
}

TEST_F(ExportDeliveryTest, SignedOutAndABadArgumentSendNothing) {
  // A passphrase that is a number is an argument error, found before the open request.
  EXPECT_FALSE(call("client_request_email_export",
                    {{"passphrase", "pw"}, {"vaultPassphrases", {{kVaultA, 1}}}}));
  sign_out();
  EXPECT_EQ(answer_text_of(request()), "error: Sign in first.");
  // The log is still empty after both calls, so this check covers the bad argument as well as the
  // missing session.
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(ExportDeliveryTest, ADeeplyNestedOpenReplyIsRefusedBeforeItIsWrittenOut) {
  // The status is not "uploading", so without the limit this reply would be the answer and would
  // be written out as text. With 100000 arrays inside the object it is far beyond the 256 levels
  // allowed and is refused while being read.
  const std::string deep =
      "{\"status\":\"queued\",\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  service.script("POST", kOpen, StandInReply::text(200, deep, "application/json"));
  EXPECT_EQ(answer_text_of(request()),
            "error: invalid JSON in the service's reply: nested deeper than 256 levels");
  EXPECT_EQ(service.requests().size(), 1u) << "nothing uploaded";
}

}  // namespace
}  // namespace velmor::app

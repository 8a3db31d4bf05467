// The deletion status, asked with the saved receipt and no session.
#include "velmor/app/account/deletion_status.hpp"

#include <gtest/gtest.h>

#include "velmor/core/records/deletion_receipt.hpp"
#include "velmor/platform/credential_store.hpp"
#include "velmor/testing/memory_credential_store.hpp"
#include "velmor/testing/service_stand_in.hpp"
#include "velmor/testing/temp_home.hpp"

namespace velmor::app {
namespace {

using testing::StandInReply;

// Checks the deletion status lookup, which works from a saved receipt and needs no session. A test
// saves a receipt into an in-memory credential store, scripts the service's reply and calls
// fetch_deletion_status. The lookup posts the receipt's id and token to the gateway stored with
// the receipt and returns the reply with an available member added. Without a receipt it answers
// at once, so the receipt has to be saved before the call.
constexpr std::string_view kDeletionStatusPath = "/api/v1/account/deletion-status";

class DeletionStatusTest : public ::testing::Test {
 protected:
  void save_receipt(std::string gateway) {
    ASSERT_TRUE(save_deletion_receipt(
        DeletionReceiptCredentials{.gateway_url = SecretString(gateway),
                                   .receipt_id = SecretString("rcpt_1"),
                                   .status_token = SecretString("tok-secret")}));
  }
  testing::TempHome home;
  std::shared_ptr<testing::MemoryCredentialStore> store =
      std::make_shared<testing::MemoryCredentialStore>();
  // The override is built from `store`, so it has to be declared after it; members are destroyed
  // in reverse order, which ends the override first.
  platform::ScopedCredentialStoreOverride store_override{store};
  testing::ServiceStandIn service;
};

TEST_F(DeletionStatusTest, WithoutAReceiptNothingIsAsked) {
  auto status = fetch_deletion_status(service.url());
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, R"({"available":false})");
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(DeletionStatusTest, TheReplyGainsAvailableTrue) {
  struct Case {
    const char* name;
    std::string reply;
    std::string want;
  };
  // A null reply counts as an empty object. An existing available member keeps its place and
  // changes its value, while a missing one is added at the end.
  const Case cases[] = {
      {"a null reply", "null", R"({"available":true})"},
      {"available false is replaced in place", R"({"state":"pending","available":false,"eta":3})",
       R"({"state":"pending","available":true,"eta":3})"},
      {"other members are kept in order", R"({"z":1,"a":2})", R"({"z":1,"a":2,"available":true})"},
  };
  // The trailing slash checks the joining of gateway and path, which must not give a double slash.
  save_receipt(service.url() + "/");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.script("POST", std::string(kDeletionStatusPath), StandInReply::text(200, c.reply));
    auto status = fetch_deletion_status("https://unused.example.test");
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_EQ(*status, c.want);
  }
  const auto sent = service.requests_to("POST", kDeletionStatusPath);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].target, kDeletionStatusPath) << "one slash between the gateway and the path";
  EXPECT_EQ(sent[0].body, R"({"receipt_id":"rcpt_1","status_token":"tok-secret"})");
  // The receipt id and token in the body are the whole proof; no authorization or installation
  // header goes along.
  EXPECT_FALSE(sent[0].header("authorization"));
  EXPECT_FALSE(sent[0].header("X-Velmor-Install-ID"));
}

TEST_F(DeletionStatusTest, FailuresGiveOneText) {
  struct Case {
    const char* name;
    StandInReply reply;
    std::string text;  // empty: any text
  };
  // "[1]" is valid JSON, but available cannot be added to an array, so it has a text of its own.
  // For the other two rows it is enough that the call fails.
  const Case cases[] = {
      {"an array reply", StandInReply::text(200, "[1]"), std::string(kDeletionStatusNotObjectText)},
      {"a reply that is not JSON", StandInReply::text(200, "pending"), ""},
      {"a refusal", StandInReply::json(404, {{"error", "no such receipt"}}), ""},
  };
  save_receipt(service.url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.script("POST", std::string(kDeletionStatusPath), c.reply);
    auto status = fetch_deletion_status(service.url());
    ASSERT_FALSE(status.ok());
    if (!c.text.empty()) {
      EXPECT_EQ(status.error().message(), c.text);
    }
  }
}

TEST_F(DeletionStatusTest, ADeeplyNestedReplyIsRefusedBeforeItIsWrittenOut) {
  save_receipt(service.url());
  // The nesting is 100000 arrays inside one object, far above the limit of 256. Code that recurses
  // once per level could run out of stack on such a value, so it has to be refused while being
  // read.
  const std::string deep =
      "{\"state\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  service.script("POST", std::string(kDeletionStatusPath),
                 StandInReply::text(200, deep, "application/json"));
  auto status = fetch_deletion_status("https://unused.example.test");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "invalid JSON in the service's reply: nested deeper than 256 levels");
}

}  // namespace
}  // namespace velmor::app

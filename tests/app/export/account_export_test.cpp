// The account export: paging by cursor, the adopted `as_of`, and the saved document.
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

constexpr std::string_view kAccountExportPath = "/api/v1/account/export";

using velmor::testing::read_file;

class AccountExportTest : public PageCommandTest {
 protected:
  // Each call installs a new dialog, so asked() tells about the latest export only. Passing no
  // path plays a user who cancels.
  CommandAnswer export_account(std::optional<std::filesystem::path> answer) {
    dialog = std::make_shared<SaveDialogStandIn>(std::move(answer));
    return call("client_export_account", {{"passphrase", "account pw"}}, answered_with(dialog));
  }
  std::filesystem::path target() const { return out.path() / "account.json"; }
  std::vector<json> bodies() const {
    std::vector<json> all;
    for (const auto& r : service.requests_to("POST", kAccountExportPath))
      all.push_back(r.json_body());
    return all;
  }

  // Exports are saved under this folder, so listing its names shows whether anything was written.
  testing::TempDir out;
  std::shared_ptr<SaveDialogStandIn> dialog;
};

TEST_F(AccountExportTest, ACursorThatIsNoUnsignedIntegerEndsTheExportAfterThatPage) {
  // Null, a negative number, a fraction and a number given as text all count as the end of the
  // pages, not as an error.
  const json cursors[] = {nullptr, -1, 2.5, "20"};
  for (const json& cursor : cursors) {
    service.script("POST", kAccountExportPath,
                   StandInReply::json(200, {{"pagination", {{"next_offset", cursor}}}}));
    EXPECT_EQ(answer_text_of(export_account(target())), json(target().string()).dump());
    const json saved = json::parse(read_file(target()));
    // Only the page just fetched may be in the file, which also shows that each export replaces
    // the one saved before it.
    EXPECT_EQ(saved["pages"].size(), 1u) << cursor;
  }
  service.script("POST", kAccountExportPath, StandInReply::json(200, {{"items", json::array()}}));
  EXPECT_TRUE(export_account(target()));
  EXPECT_EQ(json::parse(read_file(target()))["pages"].size(), 1u);
  // Four cursors and one reply without pagination make five requests, so none of the exports asked
  // for a second page.
  EXPECT_EQ(service.count("POST", kAccountExportPath), 5u);
}

TEST_F(AccountExportTest, ACursorThatDoesNotRiseFailsAndSavesNothing) {
  // The first request has offset 0, so a next offset of 0 would fetch the same page again.
  service.script("POST", kAccountExportPath,
                 StandInReply::json(200, {{"pagination", {{"next_offset", 0}}}}));
  EXPECT_EQ(answer_text_of(export_account(target())),
            "error: Server returned an invalid export cursor. Retry export.");
  service.script("POST", kAccountExportPath,
                 StandInReply::json(200, {{"pagination", {{"next_offset", 5}}}}));
  // The first page moves the offset from 0 to 5, which is a rise. The second names 5 again, which
  // is not, so the export fails after two pages.
  service.script("POST", kAccountExportPath,
                 StandInReply::json(200, {{"pagination", {{"next_offset", 5}}}}));
  EXPECT_FALSE(export_account(target()));
  // The dialog comes after the last page, so a failed fetch never bothers the user with it.
  EXPECT_TRUE(dialog->asked().empty());
  EXPECT_TRUE(names_in(out.path()).empty());
}

TEST_F(AccountExportTest, TheFirstAsOfGivenIsSentBackAndTheDocumentIsWrittenByteForByte) {
  service.script("POST", kAccountExportPath,
                 StandInReply::text(200, R"({"section":"a","pagination":{"next_offset":10}})"));
  // The first page had no as_of, so the request for this one still sends null. The object given
  // here is adopted and goes into the later requests.
  service.script(
      "POST", kAccountExportPath,
      StandInReply::json(200, {{"as_of", {{"t", 1}}}, {"pagination", {{"next_offset", 20}}}}));
  // This differing as_of is kept in the saved page but not sent back: the fourth request still
  // carries the object from the second page.
  service.script(
      "POST", kAccountExportPath,
      StandInReply::json(200, {{"as_of", "later"}, {"pagination", {{"next_offset", 30}}}}));
  // A page may be an array. It has no pagination, so it ends the export, and it is saved like the
  // others.
  service.script("POST", kAccountExportPath, StandInReply::text(200, R"(["last",{"z":1,"a":2}])"));
  ASSERT_EQ(answer_text_of(export_account(target())), json(target().string()).dump());

  const auto sent = service.requests_to("POST", kAccountExportPath);
  ASSERT_EQ(sent.size(), 4u);
  // The body is compared as text here, which also fixes the order of its keys; the later ones are
  // compared as JSON.
  EXPECT_EQ(sent[0].body, R"({"as_of":null,"offset":0,"passphrase":"account pw"})");
  EXPECT_EQ(sent[1].json_body(),
            json({{"as_of", nullptr}, {"offset", 10}, {"passphrase", "account pw"}}));
  EXPECT_EQ(sent[2].json_body(),
            json({{"as_of", {{"t", 1}}}, {"offset", 20}, {"passphrase", "account pw"}}));
  EXPECT_EQ(sent[3].json_body()["as_of"], json({{"t", 1}}));
  EXPECT_TRUE(testing::proof_verifies(sent[0], session.installation.public_key, session.sid));

  // The document is indented by two spaces, has its keys in sorted order and ends without a
  // newline. Pages are written anew from their parsed form, so the last page, sent with z before
  // a, is saved with a before z.
  const std::string expected = R"({
  "format": "velmor-account-export-pages-v1",
  "pages": [
    {
      "pagination": {
        "next_offset": 10
      },
      "section": "a"
    },
    {
      "as_of": {
        "t": 1
      },
      "pagination": {
        "next_offset": 20
      }
    },
    {
      "as_of": "later",
      "pagination": {
        "next_offset": 30
      }
    },
    [
      "last",
      {
        "a": 2,
        "z": 1
      }
    ]
  ],
  "readme": "Each page contains account metadata and sections. Combine arrays from the same section in page order. Export each listed vault separately for its readable memory content."
})";
  EXPECT_EQ(read_file(target()), expected);
  ASSERT_EQ(dialog->asked().size(), 1u);
  EXPECT_EQ(dialog->asked()[0].default_name, "velmor-account-export.json");
}

TEST_F(AccountExportTest, CancellingAfterTheFetchGivesNullAndAFailedPageSavesNothing) {
  service.script("POST", kAccountExportPath, StandInReply::json(200, {{"ok", true}}));
  // Cancelling is a success whose answer is null, unlike the failures below.
  EXPECT_EQ(answer_text_of(export_account(std::nullopt)), "null");
  EXPECT_TRUE(names_in(out.path()).empty());

  service.script("POST", kAccountExportPath,
                 StandInReply::json(200, {{"pagination", {{"next_offset", 1}}}}));
  // The refusal arrives on the second page, so the first one, already fetched, has to be thrown
  // away.
  service.script("POST", kAccountExportPath,
                 StandInReply::json(403, {{"error", "wrong password"}}));
  EXPECT_FALSE(export_account(target()));
  EXPECT_TRUE(dialog->asked().empty());

  sign_out();
  // Nothing is scripted for this call, as the command is expected to stop for want of a session.
  EXPECT_EQ(answer_text_of(export_account(target())), "error: Sign in first.");
  EXPECT_TRUE(names_in(out.path()).empty());
}

}  // namespace
}  // namespace velmor::app

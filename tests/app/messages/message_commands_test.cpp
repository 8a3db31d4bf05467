// The inbox and pop-up commands against the service stand-in.
#include <gtest/gtest.h>

#include "fixtures/page_command_fixture.hpp"

namespace velmor::app {
namespace {

using testing::StandInReply;

nlohmann::json message(std::string id) {
  return {{"id", std::move(id)}, {"title", "Hello"},
          {"body", "Text"},      {"severity", "info"},
          {"sender", "admin"},   {"popup", false},
          {"require_ack", true}, {"acked", false},
          {"read", false},       {"created_at", "2026-01-02T03:04:05Z"}};
}

class MessageCommandsTest : public PageCommandTest {};

TEST_F(MessageCommandsTest, SignedOutEachCommandAnswersItsOwnTextAndSendsNothing) {
  sign_out();
  const struct {
    const char* command;
    const char* text;
  } cases[] = {
      {"client_messages", "Sign in first."},
      {"client_message_popups", "Sign in first."},
      {"client_mark_message_read", "Sign in again."},
      {"client_acknowledge_message", "Sign in again to acknowledge messages."},
      {"client_delete_message", "Sign in again."},
  };
  for (const auto& c : cases) {
    // The two list commands get a messageId as well, though they are called without one elsewhere;
    // it does not change their answer.
    const CommandAnswer answer = call(c.command, {{"messageId", "msg_1"}});
    EXPECT_EQ(answer_text_of(answer), std::string("error: ") + c.text) << c.command;
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(MessageCommandsTest, ListKeepsTheServiceOrderAndWritesAMissingThreadAsNull) {
  // The three messages cover a thread_id that is absent, set and null. Absent and null must both
  // come out as null, so the page always finds the key.
  nlohmann::json threaded = message("msg_b");
  threaded["thread_id"] = "thr_1";
  nlohmann::json null_thread = message("msg_c");
  null_thread["thread_id"] = nullptr;
  service.script("GET", "/api/v1/messages",
                 StandInReply::json(200, {message("msg_a"), threaded, null_thread}));

  const CommandAnswer answer = call("client_messages");
  ASSERT_TRUE(answer) << answer.error();
  // The comparison is on text, so field order matters. nlohmann::json sorts keys by default, which
  // would put "acked" first; the expected order begins with id, thread_id and title, so the answer
  // cannot be a plain dump of the reply.
  const std::string tail =
      R"("title":"Hello","body":"Text","severity":"info","sender":"admin","popup":false,)"
      R"("require_ack":true,"acked":false,"read":false,"created_at":"2026-01-02T03:04:05Z"})";
  EXPECT_EQ(answer->text(), R"([{"id":"msg_a","thread_id":null,)" + tail +
                                R"(,{"id":"msg_b","thread_id":"thr_1",)" + tail +
                                R"(,{"id":"msg_c","thread_id":null,)" + tail + "]");
  const auto sent = service.requests_to("GET", "/api/v1/messages");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(testing::proof_verifies(sent[0], session.installation.public_key, session.sid));
}

TEST_F(MessageCommandsTest, ListIsEmptyOrFailsWholeOnOneMalformedMessage) {
  service.script("GET", "/api/v1/messages", StandInReply::json(200, nlohmann::json::array()));
  EXPECT_EQ(answer_text_of(call("client_messages")), "[]");

  // One missing required field fails the whole list, even though msg_a is complete; no shortened
  // list is answered.
  nlohmann::json broken = message("msg_b");
  broken.erase("created_at");
  service.script("GET", "/api/v1/messages", StandInReply::json(200, {message("msg_a"), broken}));
  EXPECT_FALSE(call("client_messages"));

  // An object where the array should be is an error too, not an empty list.
  service.script("GET", "/api/v1/messages", StandInReply::json(200, {{"messages", 1}}));
  EXPECT_FALSE(call("client_messages"));
}

TEST_F(MessageCommandsTest, PopupsAnswerTheServiceValueUnchanged) {
  // An array, an object, a string, a number and null show that no shape is required. The explicit
  // array() keeps the single message wrapped in a list.
  const nlohmann::json replies[] = {
      nlohmann::json::array({message("msg_a")}),
      {{"items", {1, 2}}, {"note", "x"}},
      "a text",
      42,
      nullptr,
  };
  for (const auto& reply : replies) {
    service.script("GET", "/api/v1/messages/popups", StandInReply::json(200, reply));
    // The answer is the compact JSON form, so the string comes back with its quotes and null as
    // the word null.
    EXPECT_EQ(answer_text_of(call("client_message_popups")), reply.dump());
  }
}

TEST_F(MessageCommandsTest, ActionsPostTheIdExactlyAsGivenAndAnswerNull) {
  // The ids are an ordinary one, one with outer spaces and an empty one: none is trimmed or
  // refused. The replies are an object, no body and bare whitespace, and all give null, so a
  // successful action does not depend on a JSON body.
  const struct {
    const char* command;
    const char* path;
    const char* id;
    StandInReply reply;
  } cases[] = {
      {"client_mark_message_read", "/api/v1/messages/read", "msg_1",
       StandInReply::json(200, {{"ok", true}})},
      {"client_acknowledge_message", "/api/v1/messages/ack", " msg 2 ", StandInReply::empty(204)},
      {"client_delete_message", "/api/v1/messages/delete", "", StandInReply::text(200, " \n")},
  };
  for (const auto& c : cases) {
    service.script("POST", c.path, c.reply);
    EXPECT_EQ(answer_text_of(call(c.command, {{"messageId", c.id}})), "null") << c.command;
    const auto sent = service.requests_to("POST", c.path);
    ASSERT_EQ(sent.size(), 1u) << c.command;
    // Comparing the raw body shows that message_id is the only field sent and that the spaces
    // survive.
    EXPECT_EQ(sent[0].body, nlohmann::json({{"message_id", c.id}}).dump());
    EXPECT_TRUE(testing::proof_verifies(sent[0], session.installation.public_key, session.sid));
  }
}

TEST_F(MessageCommandsTest, AMissingOrNonTextIdIsAnArgumentErrorBeforeAnyRequest) {
  // The session is still signed in here, so the failure comes from the argument: first the key is
  // absent, then it is a number.
  EXPECT_FALSE(call("client_acknowledge_message", nlohmann::json::object()));
  EXPECT_FALSE(call("client_delete_message", {{"messageId", 7}}));
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(MessageCommandsTest, A401RenewsOnceAndRetriesThenGivesTheRequestLayerText) {
  renew_with_fresh_pairs();
  service.script("POST", "/api/v1/messages/ack", StandInReply::json(401, {{"error", "expired"}}));
  service.script("POST", "/api/v1/messages/ack", StandInReply::json(200, {{"ok", true}}));
  EXPECT_EQ(answer_text_of(call("client_acknowledge_message", {{"messageId", "m"}})), "null");
  auto sent = service.requests_to("POST", "/api/v1/messages/ack");
  ASSERT_EQ(sent.size(), 2u);
  // Different bearer tokens show that the repeat used the renewed session, not the refused one.
  EXPECT_NE(bearer_of(sent[0]), bearer_of(sent[1]));
  EXPECT_EQ(service.count("POST", "/api/v1/auth/refresh"), 1u);

  // Two refusals in a row end the call after its single repeat. The error is then the general one
  // about verifying the account, not the command's own "Sign in first.", which belongs to the
  // signed-out state.
  service.script("GET", "/api/v1/messages", StandInReply::json(401, {{"error", "expired"}}));
  service.script("GET", "/api/v1/messages", StandInReply::json(401, {{"error", "expired"}}));
  const CommandAnswer failed = call("client_messages");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Your account could not be verified. Sign in again to continue.");
  EXPECT_EQ(service.count("GET", "/api/v1/messages"), 2u);
}

// A reply nesting 100,000 arrays (about 200 KB) is refused with one text before anything reads
// it recursively; one at the deepest nesting taken passes through unchanged.
TEST_F(MessageCommandsTest, DeeplyNestedRepliesAreRefusedBeforeTheyAreRead) {
  // The reply is built as text because a json value this deep would itself be written out
  // recursively.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const char* route : {"/api/v1/messages/popups", "/api/v1/messages"}) {
    SCOPED_TRACE(route);
    service.script("GET", route, StandInReply::text(200, deep, "application/json"));
    // The route is compared as a std::string; comparing two char pointers would test addresses,
    // not text.
    const std::string command =
        route == std::string("/api/v1/messages") ? "client_messages" : "client_message_popups";
    EXPECT_EQ(answer_text_of(call(command)),
              "error: invalid JSON in the service's reply: nested deeper than 256 levels");
  }
  // 256 levels is the deepest nesting accepted. The extra pair of brackets below makes 257 and is
  // refused.
  const std::string deepest = std::string(256, '[') + std::string(256, ']');
  service.script("GET", "/api/v1/messages/popups",
                 StandInReply::text(200, deepest, "application/json"));
  EXPECT_EQ(answer_text_of(call("client_message_popups")), deepest);
  const std::string one_more = "[" + deepest + "]";
  service.script("GET", "/api/v1/messages/popups",
                 StandInReply::text(200, one_more, "application/json"));
  EXPECT_EQ(answer_text_of(call("client_message_popups")),
            "error: invalid JSON in the service's reply: nested deeper than 256 levels");
}

}  // namespace
}  // namespace velmor::app

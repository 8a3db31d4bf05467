// How the adapter reads one line of its input without building the message: which ids an error
// answers, whether it is a batch, whether it may be sent twice, and the lines it answers itself.

#include "velmor/client/mcp_message.hpp"

#include <gtest/gtest.h>

namespace velmor::client {
namespace {

using nlohmann::json;

TEST(McpMessageLines, OutlineTable) {
  struct Case {
    const char* line;
    std::vector<json> ids;
    bool batch;
    bool retry_safe;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", {1}, false, true},
      {R"({"method":"tools/call","params":{"id":9,"method":"ping"},"id":"a"})",
       {"a"},
       false,
       false},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {}, false, true},
      // The assistant's reply to a request of the server: nothing answers it.
      {R"({"jsonrpc":"2.0","id":4,"result":{}})", {}, false, false},
      {R"({"id":{"x":1},"method":"ping"})", {nullptr}, false, true},
      {R"({"id":null,"method":7})", {nullptr}, false, false},
      {R"([{"id":1,"method":"ping"},{"method":"notifications/x"},{"id":2,"method":"tools/list"}])",
       {1, 2},
       true,
       true},
      {R"([{"id":1,"method":"ping"},{"id":2,"method":"tools/call"}])", {1, 2}, true, false},
      {R"([{"id":1,"method":"ping"},5])", {1}, true, false},
      {R"([[{"id":1,"method":"ping"}]])", {}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto read = read_mcp_line(c.line, false);
    ASSERT_TRUE(std::holds_alternative<OutgoingMessage>(read));
    const auto& message = std::get<OutgoingMessage>(read);
    EXPECT_EQ(message.text, c.line);
    EXPECT_EQ(message.target.ids, c.ids);
    EXPECT_EQ(message.target.batch, c.batch);
    EXPECT_EQ(message.retry_safe, c.retry_safe);
  }
}

TEST(McpMessageLines, LinesTheAdapterAnswersItself) {
  struct Case {
    std::string line;
    bool truncated;
    std::optional<int> code;  // none: nothing is written
  };
  const std::vector<Case> cases = {
      {"", false, std::nullopt},
      {" \t\r", false, std::nullopt},
      {"{", false, -32700},
      {R"({"id":1} x)", false, -32700},
      {"\xff", false, -32700},
      {"[]", false, -32600},
      {"null", false, -32600},
      {R"({"id":1,"method":"x")" + std::string(20, ' ') + "}", true, -32009},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto read = read_mcp_line(c.line, c.truncated);
    ASSERT_TRUE(std::holds_alternative<LocalAnswer>(read));
    const auto& answer = std::get<LocalAnswer>(read);
    ASSERT_EQ(answer.line.has_value(), c.code.has_value());
    if (!c.code) continue;
    const json reply = json::parse(*answer.line);
    EXPECT_EQ(reply.at("error").at("code"), *c.code);
    EXPECT_TRUE(reply.at("id").is_null());
  }
}

TEST(McpMessageLines, AnswerBodiesBecomeOneLine) {
  const ReplyTarget one{false, {3}};
  EXPECT_EQ(response_line(R"({"id":3,"result":{}})", one), R"({"id":3,"result":{}})");
  EXPECT_EQ(response_line("", one), std::nullopt);
  EXPECT_EQ(response_line(" \r\n", one), std::nullopt);
  // Written compactly, in the key order it came in.
  EXPECT_EQ(response_line("{\n  \"z\": 1,\n  \"a\": [1, 2]\n}\n", one), R"({"z":1,"a":[1,2]})");
  for (const char* broken : {"<html>busy</html>", "{\n", "{\"a\":\"\xff\"}"}) {
    auto line = response_line(broken, one);
    ASSERT_TRUE(line) << broken;
    const json reply = json::parse(*line);
    EXPECT_EQ(reply.at("id"), 3);
    EXPECT_EQ(reply.at("error").at("code"), -32012);
  }
  // A notification's broken answer writes nothing; a batch's errors come as one batch.
  EXPECT_EQ(response_line("<html>", ReplyTarget{}), std::nullopt);
  const json batch = json::parse(*error_reply(ReplyTarget{true, {1, "b"}}, too_large_error()));
  ASSERT_TRUE(batch.is_array());
  EXPECT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[1].at("id"), "b");
  EXPECT_EQ(batch[1].at("error").at("data").at("code"), "INVALID_REQUEST");
}

}  // namespace
}  // namespace velmor::client

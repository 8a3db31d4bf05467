// velmor-harness url, run as the checks of other programs run it.

#include <gtest/gtest.h>

#include "velmor/testing/child_process.hpp"

namespace velmor {
namespace {

TEST(HarnessUrl, ParsePrintsTheMembersInTheBrowsersOrderOrTheFailure) {
  // In the first case the scheme and host become lower case and /a/../b shrinks to /b. In the
  // second the backslash counts as a slash, so ..\x against /a/b/c gives /a/x. Port 65536 is one
  // above the highest valid port. The gateway form drops the default port 443 and the trailing
  // slash.
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
  } cases[] = {
      {{"url", "parse", "HTTP://u:p@H:8080/a/../b?q#f"},
       0,
       R"({"href":"http://u:p@h:8080/b?q#f","origin":"http://h:8080","protocol":"http:",)"
       R"("username":"u","password":"p","host":"h:8080","hostname":"h","port":"8080",)"
       R"("pathname":"/b","search":"?q","hash":"#f"})"
       "\n",
       ""},
      {{"url", "parse", "..\\x", "--base", "https://h/a/b/c"},
       0,
       R"({"href":"https://h/a/x","origin":"https://h","protocol":"https:","username":"",)"
       R"("password":"","host":"h","hostname":"h","port":"","pathname":"/a/x","search":"",)"
       R"("hash":""})"
       "\n",
       ""},
      {{"url", "parse", "http://h:65536/"}, 1, "", "invalid port number\n"},
      {{"url", "parse", "x"}, 1, "", "relative URL without a base\n"},
      {{"url", "parse", "x", "--base", "nope"}, 1, "", "base URL: relative URL without a base\n"},
      {{"url", "--gateway", "HTTPS://Api.Example:443/"},
       0,
       "{\"url\":\"https://api.example\"}\n",
       ""},
  };
  // The third argument labels a failure, so every case needs at least three; in each it is the URL
  // under test.
  for (const auto& c : cases) {
    auto result = testing::run_harness(c.args);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.args[2];
    EXPECT_EQ(result.out, c.out) << c.args[2];
    EXPECT_EQ(result.err, c.err) << c.args[2];
  }
  // Misuse of the command exits with 2, distinct from the 1 given for a URL that does not parse.
  EXPECT_EQ(testing::run_harness({"url", "parse"}).exit_code, 2);
  EXPECT_EQ(testing::run_harness({"url", "format", "http://h/"}).exit_code, 2);
}

}  // namespace
}  // namespace velmor

// velmor-harness.exe serve-page under Wine: the page through cpp-httplib's server and the
// program's own serving step, as the Linux browser suites load it.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "velmor/core/net/http_client.hpp"
#include "velmor/testing/child_process.hpp"

namespace velmor {
namespace {

TEST(HarnessServePage, ServesThePageWithItsPolicyOnLoopback) {
  testing::LineChild server(VELMOR_HARNESS_PATH, {"serve-page"});
  // The child's first output line is JSON whose "url" member holds the address to load. The
  // assertion stops the test before an absent line is dereferenced.
  const auto line = server.read_line(std::chrono::seconds(30));
  ASSERT_TRUE(line) << "serve-page printed no address";
  const std::string url = nlohmann::json::parse(*line).at("url");
  // `rfind(prefix, 0)` can match only at position 0, so a result of 0 means "starts with"; the
  // port after the colon is left open.
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;

  HttpRequest request;
  request.url = url;
  request.total_timeout = std::chrono::seconds(30);
  const auto reply = HttpClient().send(request);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->headers.get("Content-Type"), "text/html");
  const auto policy = reply->headers.get("Content-Security-Policy");
  ASSERT_TRUE(policy);
  // Only the policy's first directive is pinned; what follows it may change without failing here.
  EXPECT_EQ(policy->rfind("default-src 'self'", 0), 0u) << *policy;
  EXPECT_EQ(reply->body.view().rfind("<!doctype html>", 0), 0u);

  // 65536 is one past the largest 16-bit port, so it tests the upper bound exactly.
  const auto refused = testing::run_harness({"serve-page", "--port", "65536"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "--port must be a number from 0 to 65535\n");
}

}  // namespace
}  // namespace velmor

// Where the HTTP client's requests go when a URL can be read two ways: three loopback hosts
// (127.0.0.1, 127.0.0.2 and [::1]) and URLs whose host a lenient reader would take from another
// part of the text. The host that the URL parser sees, and that the redirect policy judged, is
// the one that must receive the request.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velmor/core/net/http_client.hpp"
#include "velmor/core/net/whatwg_url.hpp"

namespace velmor {
namespace {

// A loopback HTTP server on one address that answers `/go` with a redirect to the Location the
// test sets, and every other GET with 200, recording the targets it was asked for.
class LoopbackHost {
 public:
  explicit LoopbackHost(const std::string& address) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      if (req.path == "/go") {
        res.status = 302;
        res.set_header("Location", location_);
        return;
      }
      targets_.push_back(req.target);
      res.set_content("landed", "text/plain");
    });
    port_ = server_.bind_to_any_port(address);
    if (port_ <= 0) throw std::runtime_error("cannot bind " + address);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~LoopbackHost() {
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  void redirect_to(std::string location) {
    std::lock_guard lock(mu_);
    location_ = std::move(location);
  }
  std::vector<std::string> take_targets() {
    std::lock_guard lock(mu_);
    return std::exchange(targets_, {});
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::string location_;
  std::vector<std::string> targets_;
};

struct ConfusableCase {
  const char* name;
  // {A}, {B} and {C} stand for host:port of the three servers, {pA}, {pB}, {pC} for the ports.
  const char* url;
  char receiver;         // 'A', 'B', 'C', or '-' when the URL must be refused
  bool header_safe;      // can stand in a Location header (no line break)
  bool absolute = true;  // can be a request's own URL
};

const ConfusableCase kCases[] = {
    {"backslash before @", "http://{A}\\@{B}/landed", 'A', true},
    {"@ in the path", "http://{A}/x@{B}/landed", 'A', true},
    {"@ in the query", "http://{A}?x@{B}/landed", 'A', true},
    {"@ in the fragment", "http://{A}/landed#@{B}/", 'A', true},
    {"tab inside the host", "http://127.0.0.\t2:{pB}/landed", 'B', true},
    {"newline inside the host", "http://127.0.\n0.2:{pB}/landed", 'B', false},
    {"percent-encoded host bytes", "http://%31%32%37.0.0.2:{pB}/landed", 'B', true},
    {"percent-encoded @ in the host", "http://{B}%40{A}/landed", '-', true},
    {"user info", "http://user:secret@{B}/landed", '-', true},
    {"a host as user info", "http://{B}@{A}/landed", '-', true},
    {"IPv6 literal", "http://[0:0::1]:{pC}/landed", 'C', true},
    {"trailing dot", "http://127.0.0.2.:{pB}/landed", 'B', true},
    {"upper-case scheme and host", "HTTP://LOCALHOST:{pA}/Landed", 'A', true},
    {"IPv4 in hex", "http://0x7f.0.0.2:{pB}/landed", 'B', true},
    {"scheme-relative", "//{B}/landed", 'B', true, false},
    {"scheme-relative with backslashes", "\\\\{B}\\landed", 'B', true, false},
    {"same scheme without slashes", "http:\\\\{B}\\landed", 'B', true, false},
    {"path only", "/landed", 'A', true, false},
};

class ConfusableUrls : public ::testing::Test {
 protected:
  std::string fill(std::string text) const {
    const std::pair<std::string, std::string> marks[] = {
        {"{A}", "127.0.0.1:" + std::to_string(a.port())},
        {"{B}", "127.0.0.2:" + std::to_string(b.port())},
        {"{C}", "[::1]:" + std::to_string(c.port())},
        {"{pA}", std::to_string(a.port())},
        {"{pB}", std::to_string(b.port())},
        {"{pC}", std::to_string(c.port())},
    };
    for (const auto& [mark, value] : marks) {
      for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
        text.replace(at, mark.size(), value);
      }
    }
    return text;
  }

  int port_of(char receiver) const {
    return receiver == 'A' ? a.port() : receiver == 'B' ? b.port() : c.port();
  }

  // Which servers got a request since the last look; the redirect itself is not counted.
  std::map<char, std::vector<std::string>> arrivals() {
    std::map<char, std::vector<std::string>> out;
    for (auto [name, host] : {std::pair{'A', &a}, {'B', &b}, {'C', &c}}) {
      auto targets = host->take_targets();
      if (!targets.empty()) out[name] = std::move(targets);
    }
    return out;
  }

  LoopbackHost a{"127.0.0.1"};
  LoopbackHost b{"127.0.0.2"};
  LoopbackHost c{"::1"};
};

TEST_F(ConfusableUrls, ARedirectGoesToTheHostThePolicyJudged) {
  HttpClient client;
  for (const auto& row : kCases) {
    if (!row.header_safe) continue;
    SCOPED_TRACE(row.name);
    a.redirect_to(fill(row.url));
    std::vector<std::string> judged;
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(a.port()) + "/go";
    request.redirects.follow = true;
    request.redirects.allow = [&](std::string_view, std::string_view to) {
      judged.emplace_back(to);
      return true;
    };
    auto reply = client.send(request);
    const auto seen = arrivals();
    if (row.receiver == '-') {
      EXPECT_FALSE(reply.ok());
      if (!reply.ok()) {
        EXPECT_TRUE(holds_http_failure(reply.error(), HttpFailure::redirect))
            << reply.error().message();
      }
      EXPECT_TRUE(seen.empty()) << "a refused redirect reached " << seen.begin()->first;
      continue;
    }
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    ASSERT_EQ(judged.size(), 1u);
    auto judged_url = parse_whatwg_url(judged[0]);
    ASSERT_TRUE(judged_url.ok()) << judged[0];
    EXPECT_EQ(judged_url->port, port_of(row.receiver)) << judged[0];
    ASSERT_EQ(seen.size(), 1u) << "one server receives the next request";
    EXPECT_EQ(seen.begin()->first, row.receiver) << judged[0];
    EXPECT_EQ(reply->url, judged[0]) << "the final URL is the one judged";
  }
}

TEST_F(ConfusableUrls, ARequestGoesToTheHostTheParserReads) {
  HttpClient client;
  for (const auto& row : kCases) {
    if (!row.absolute) continue;
    SCOPED_TRACE(row.name);
    HttpRequest request;
    request.url = fill(row.url);
    auto reply = client.send(request);
    const auto seen = arrivals();
    if (row.receiver == '-') {
      // Credentials are never sent, and a host the parser refuses is not asked for.
      EXPECT_FALSE(reply.ok());
      if (!reply.ok()) {
        EXPECT_TRUE(holds_http_failure(reply.error(), HttpFailure::connect))
            << reply.error().message();
        EXPECT_EQ(reply.error().message().find("secret"), std::string::npos);
      }
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    auto parsed = parse_whatwg_url(request.url);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(reply->url, parsed->serialize());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen.begin()->first, row.receiver) << reply->url;
  }
}

}  // namespace
}  // namespace velmor

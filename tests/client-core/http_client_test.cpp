// The HTTP client against a real loopback server, and how its failures are classified.

#include "velmor/core/net/http_client.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "velmor/core/async/runtime.hpp"
#include "velmor/core/bridge/forward_error.hpp"
#include "velmor/testing/loopback_port.hpp"
#include "velmor/testing/scoped_env.hpp"
#include "velmor/testing/service_stand_in.hpp"

namespace velmor {
namespace {

using namespace std::chrono_literals;
using velmor::testing::ServiceStandIn;
using velmor::testing::StandInReply;

using velmor::testing::closed_port;

// Points the proxy variables at a dead port; the client must not use them.
class ProxyEnvironment {
 public:
  // All six names get the same address, at which nothing listens. A client that honoured even one
  // of them would be sent there and the request would fail, so the 201 in the test below shows
  // that none was used.
  ProxyEnvironment() {
    std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
    for (const char* name : kNames) ::velmor::testing::set_env(name, dead.c_str());
  }
  // Runs also when an assertion returns from the test early, so the dead proxy does not leak into
  // later tests of the same process.
  ~ProxyEnvironment() {
    for (const char* name : kNames) ::velmor::testing::unset_env(name);
  }

 private:
  // Both spellings are listed because programs differ in the case they accept; libcurl, for one,
  // reads the plain HTTP variable only in lower case.
  static constexpr const char* kNames[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                           "HTTPS_PROXY", "ALL_PROXY",  "all_proxy"};
};

TEST(HttpClient, SendsHeadersInOrderAndTheExactBodyAndReadsTheReply) {
  ProxyEnvironment proxies;
  ServiceStandIn service;
  // The script is keyed by the path alone. The request below adds a query and still matches it,
  // and the full target is checked separately.
  service.script("POST", "/api/v1/thing",
                 StandInReply::text(201, "made", "text/plain").header("X-Reply-Marker", "yes"));
  HttpRequest req;
  req.method = "POST";
  req.url = service.url() + "/api/v1/thing?x=1";
  req.add_header("content-type", "application/json");
  req.add_header("X-Second", "2");
  req.add_header("Authorization", "Bearer secret-token");
  // An empty value is a special case in libcurl: a list entry "X-Empty:" removes the header, and
  // only the form "X-Empty;" sends it with nothing after the colon.
  req.add_header("X-Empty", "");
  req.body = SecretString(R"({"a":1,"b":"two"})");

  auto reply = HttpClient().send(req);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body.view(), "made");
  // Two spellings of one name must find the same header, since HTTP header names ignore case. An
  // absent one gives an empty result, not an empty string.
  EXPECT_EQ(reply->header("x-reply-marker"), "yes");
  EXPECT_EQ(reply->header("X-REPLY-MARKER"), "yes");
  EXPECT_FALSE(reply->header("x-absent"));

  auto seen = service.requests_to("POST", "/api/v1/thing");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"a":1,"b":"two"})");
  EXPECT_EQ(seen[0].target, "/api/v1/thing?x=1");
  std::vector<std::string> ours;
  for (const auto& name : seen[0].header_names()) {
    if (name == "content-type" || name == "x-second" || name == "authorization" ||
        name == "x-empty") {
      ours.push_back(name);
    }
  }
  EXPECT_EQ(ours,
            (std::vector<std::string>{"content-type", "x-second", "authorization", "x-empty"}));
  // Equality with "" holds only if the header arrived; a dropped one would give no value and fail
  // here.
  EXPECT_EQ(seen[0].header("x-empty"), "");
  // libcurl can add "Expect: 100-continue" to a POST on its own and then wait for an interim
  // answer before it sends the body.
  EXPECT_FALSE(seen[0].header("expect"));
}

TEST(HttpClient, ErrorStatusIsAReplyNotAFailure) {
  ServiceStandIn service;
  service.script("GET", "/x",
                 StandInReply::json(503, {{"error", "busy"}}).header("Retry-After", "7"));
  HttpRequest req;
  req.url = service.url() + "/x";
  auto reply = HttpClient().send(req);
  // The result is false only when no usable reply came back. A 503 that arrived in full is a
  // success whose status the caller must look at.
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->header("retry-after"), "7");
}

// One row of expectations: the kind is compared with the error's code, the forward kind with what
// the classifier returns, and the phrase is searched for in the message.
struct TransportCase {
  const char* name;
  HttpFailure kind;
  ForwardErrorKind forward;
  const char* phrase;  // what the text says of the kind; each names the connection
};

TEST(HttpClient, TransportFailuresCarryTheirKindAndClassify) {
  ServiceStandIn service;
  // A held reply is not sent until release_held(), so this request can end only through the
  // client's own deadline.
  service.set_default("GET", "/hang", StandInReply::text(200, "late").held());
  service.set_default("GET", "/not-http", StandInReply::raw("garbage without a status line\r\n"));
  service.set_default("GET", "/cut",
                      StandInReply::text(200, std::string(4000, 'x')).cut_mid_body());
  // The query carries a marker so that the loop can check that no failure message repeats it.
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/r?token=abc";

  // The dividing line is whether the service can have seen the request. A failed connect, TLS
  // included, means it cannot, hence ServiceUnavailable; a break after the request went out leaves
  // that open, hence Interrupted.
  const TransportCase cases[] = {
      {"refused", HttpFailure::connect, ForwardErrorKind::ServiceUnavailable,
       ": could not open a connection to the server: "},
      {"tls", HttpFailure::connect, ForwardErrorKind::ServiceUnavailable,
       ": secure connection to the server failed: "},
      {"hang", HttpFailure::timeout, ForwardErrorKind::TimedOut, ": connection timed out"},
      {"cut", HttpFailure::other, ForwardErrorKind::Interrupted,
       ": connection interrupted during the transfer"},
      // The request went out: whatever libcurl calls an answer that is not HTTP, the service
      // may have acted on the request.
      {"not-http", HttpFailure::other, ForwardErrorKind::Interrupted,
       ": connection interrupted during the transfer"},
  };
  // A peer that answers plain HTTP at once, so a TLS handshake with it fails at its first
  // reply (the stand-in would wait for a request line that a TLS hello never gives it).
  asio::io_context plain_io;
  // Port 0 lets the system pick a free port. The acceptor listens as soon as it is constructed, so
  // a client may connect before the thread below has started.
  asio::ip::tcp::acceptor plain_peer(plain_io, {asio::ip::address_v4::loopback(), 0});
  // Accepts a single connection, enough for the one TLS row. After it no work is left in plain_io
  // and run() returns.
  plain_peer.async_accept([](asio::error_code ec, asio::ip::tcp::socket peer) {
    if (ec) return;
    static constexpr std::string_view kReply = "HTTP/1.1 400 Bad Request\r\n\r\n";
    // The overloads that take ec report a peer that has already hung up through it. The throwing
    // ones would let an exception out of the thread and end the process.
    asio::write(peer, asio::buffer(kReply.data(), kReply.size()), ec);
    peer.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  });
  // Started after async_accept has queued its work; an io_context without work returns from run()
  // at once, and the connection would never be answered.
  std::jthread plain_thread([&plain_io] { plain_io.run(); });
  // Stopped before the thread is joined, also when an assertion ends the test early.
  struct StopAtEnd {
    // The object is declared after the thread and so destroyed before it. In the other order the
    // thread's join would wait for an accept that may never complete.
    asio::io_context& io;
    ~StopAtEnd() { io.stop(); }
  } stop_plain_io{plain_io};
  const std::string tls =
      "https://127.0.0.1:" + std::to_string(plain_peer.local_endpoint().port()) + "/tls";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    const std::string name = c.name;
    req.url = name == "refused" ? refused : name == "tls" ? tls : service.url() + "/" + c.name;
    // Only the held reply waits for the deadline, so it alone has a short one; the others end
    // on their own and get time enough for their bytes to arrive on a busy machine.
    req.total_timeout = name == "hang" ? 300ms : 3000ms;
    auto reply = HttpClient().send(req);
    ASSERT_FALSE(reply);
    const ClientError& e = reply.error();
    EXPECT_EQ(e.source(), ErrorSource::http);
    // An error with source http carries the numeric value of its HttpFailure as its code.
    EXPECT_EQ(e.code(), static_cast<int>(c.kind)) << e.message();
    EXPECT_EQ(e.message().find("token=abc"), std::string::npos) << "the query stays out of texts";
    EXPECT_NE(e.message().find(c.phrase), std::string::npos) << e.message();
    // Must stay the last check of the loop body: it moves the error out of reply, and e refers to
    // that same object. The added context shows that the classifier looks beneath the outermost
    // layer.
    EXPECT_EQ(classify_forward_failure(std::move(reply).error().context("wrapped")), c.forward);
  }
  service.release_held();
}

TEST(HttpClient, StallTimeoutEndsASilentTransfer) {
  ServiceStandIn service;
  service.set_default("GET", "/hang", StandInReply::text(200, "late").held());
  HttpRequest req;
  req.url = service.url() + "/hang";
  // The overall deadline keeps its default here, so the one-second stall limit is what should end
  // the silent transfer. The five-second bound below leaves room for a slow machine.
  req.stall_timeout = 1s;
  auto started = std::chrono::steady_clock::now();
  auto reply = HttpClient().send(req);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(holds_http_failure(reply.error(), HttpFailure::timeout)) << reply.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  service.release_held();
}

TEST(ClassifyForwardFailure, WalksTheWholeChain) {
  // Builds the kind of error the client reports, with the failure kind as its code, so the
  // classifier can be tried without a network.
  auto http = [](HttpFailure k) {
    return ClientError(ErrorSource::http, static_cast<int>(k), "h");
  };
  // An operating-system "timed out" anywhere beneath counts as a time-out.
  EXPECT_EQ(classify_forward_failure(ClientError::io("read", ETIMEDOUT).context("x")),
            ForwardErrorKind::TimedOut);
  // A connect that timed out is still a connect failure: nothing reached the service.
  EXPECT_EQ(classify_forward_failure(http(HttpFailure::connect).context("t").context("u")),
            ForwardErrorKind::ServiceUnavailable);
  EXPECT_EQ(classify_forward_failure(http(HttpFailure::timeout)), ForwardErrorKind::TimedOut);
  // The outer context has no kind of its own, and the classification comes from the http error
  // beneath it.
  EXPECT_EQ(classify_forward_failure(http(HttpFailure::other).context("decode body")),
            ForwardErrorKind::Interrupted);
  // Interrupted is the fallback: an error that names no cause gets it, and so does an
  // operating-system error other than a time-out, such as the reset below.
  EXPECT_EQ(classify_forward_failure(ClientError("no cause")), ForwardErrorKind::Interrupted);
  EXPECT_EQ(classify_forward_failure(ClientError::io("read", ECONNRESET)),
            ForwardErrorKind::Interrupted);
}

TEST(HttpClient, RedirectsAreOffUnlessAskedAndThenCheckedPerHop) {
  ServiceStandIn service;
  service.set_default("GET", "/a", StandInReply::empty(302).header("Location", "/b"));
  service.set_default("GET", "/b", StandInReply::text(200, "landed"));
  // Points at itself, so only the client's limit on hops can end it.
  service.set_default("GET", "/loop", StandInReply::empty(307).header("Location", "/loop"));
  service.set_default("GET", "/away",
                      StandInReply::empty(302).header("Location", "ftp://127.0.0.1/x"));

  HttpRequest req;
  req.url = service.url() + "/a";
  req.add_header("Authorization", "Bearer t");
  // With following left at its default the 302 itself is the reply, and its target is not asked
  // for.
  auto off = HttpClient().send(req);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->status, 302);
  EXPECT_EQ(service.count("GET", "/b"), 0u);

  std::vector<std::string> hops;
  // Stays on for the rest of the test, as the same request is sent again each time with only the
  // policy or the URL changed.
  req.redirects.follow = true;
  // The policy gets absolute URLs: the server sent just "/b", and the client resolves it against
  // the current URL before asking.
  req.redirects.allow = [&](std::string_view from, std::string_view to) {
    hops.push_back(std::string(from) + " -> " + std::string(to));
    return true;
  };
  auto followed = HttpClient().send(req);
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(followed->body.view(), "landed");
  EXPECT_EQ(followed->url, service.url() + "/b");
  EXPECT_EQ(hops, (std::vector<std::string>{service.url() + "/a -> " + service.url() + "/b"}));
  auto landed = service.requests_to("GET", "/b");
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_FALSE(landed[0].header("authorization")) << "credentials do not follow a redirect";

  req.redirects.allow = [](std::string_view, std::string_view) { return false; };
  auto refused = HttpClient().send(req);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(holds_http_failure(refused.error(), HttpFailure::redirect));
  // Still the one request from the followed run above; the policy is asked before the next request
  // is made, so a refusal sends nothing.
  EXPECT_EQ(service.count("GET", "/b"), 1u);

  // Without a policy each hop is allowed, which leaves the limits built into the client as the
  // only ones for the two cases that follow.
  req.redirects.allow = nullptr;
  req.url = service.url() + "/loop";
  auto loop = HttpClient().send(req);
  ASSERT_FALSE(loop);
  EXPECT_TRUE(holds_http_failure(loop.error(), HttpFailure::redirect));
  EXPECT_EQ(service.count("GET", "/loop"), 6u);  // the first request and five hops

  req.url = service.url() + "/away";
  auto away = HttpClient().send(req);
  ASSERT_FALSE(away);
  // No policy is set, so it is the client itself that refuses to leave HTTP for another scheme.
  EXPECT_TRUE(holds_http_failure(away.error(), HttpFailure::redirect));
}

TEST(HttpClient, HopCheckSeesTheRequestsMadeSoFar) {
  ServiceStandIn service;
  service.set_default("GET", "/1", StandInReply::empty(302).header("Location", "/2"));
  service.set_default("GET", "/2", StandInReply::empty(302).header("Location", "/3"));
  service.set_default("GET", "/3", StandInReply::empty(302).header("Location", "/4"));
  service.set_default("GET", "/4", StandInReply::text(200, "end"));
  HttpRequest req;
  req.url = service.url() + "/1";
  req.redirects.follow = true;
  std::vector<std::size_t> counts;
  // The count includes the first request. After /1 it is 1 and after /2 it is 2, both allowed;
  // after /3 it is 3, the check refuses, and /4 is never requested.
  req.redirects.allow_hop = [&](std::string_view, std::size_t requests_made) {
    counts.push_back(requests_made);
    return requests_made < 3;
  };
  auto refused = HttpClient().send(req);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(holds_http_failure(refused.error(), HttpFailure::redirect));
  EXPECT_EQ(counts, (std::vector<std::size_t>{1, 2, 3}));
  EXPECT_EQ(service.count("GET", "/4"), 0u);
}

TEST(HttpClient, AsyncFormRepliesAndCancelsPromptly) {
  ServiceStandIn service;
  service.set_default("GET", "/ok", StandInReply::text(200, "fine"));
  service.set_default("GET", "/hang", StandInReply::text(200, "late").held());
  Runtime rt;
  HttpClient client;

  HttpRequest ok;
  ok.url = service.url() + "/ok";
  auto reply = rt.block_on(client.send_async(std::move(ok)));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body.view(), "fine");

  using namespace asio::experimental::awaitable_operators;
  HttpRequest hang;
  hang.url = service.url() + "/hang";
  auto started = std::chrono::steady_clock::now();
  // Client and request come in as parameters because a coroutine keeps those in its own frame;
  // captures would live only in the lambda object.
  auto winner = rt.block_on([](HttpClient client, HttpRequest req) -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    // The operator cancels the loser and waits for it to finish before it yields a result. Index 1
    // means the timer won, and the time bound below then shows that the cancelled send ended
    // promptly.
    auto r = co_await (client.send_async(std::move(req)) || timer.async_wait(asio::use_awaitable));
    co_return r.index();
  }(client, std::move(hang)));
  EXPECT_EQ(winner, 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  service.release_held();
}

TEST(HttpClient, BlockingFormStopsOnRequest) {
  ServiceStandIn service;
  service.set_default("GET", "/hang", StandInReply::text(200, "late").held());
  HttpRequest req;
  req.url = service.url() + "/hang";
  std::stop_source stop;
  std::thread stopper([&] {
    // Stops the request once it is in flight at the service.
    if (service.wait_for("GET", "/hang", 1)) stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  auto reply = HttpClient().send(req, stop.get_token());
  // Joined before the first assertion, since an assertion that returned from the test with the
  // thread still joinable would terminate the process.
  stopper.join();
  ASSERT_FALSE(reply);
  EXPECT_TRUE(holds_http_failure(reply.error(), HttpFailure::cancelled));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  service.release_held();
}

// For a POST with a body libcurl adds "application/x-www-form-urlencoded" by itself when no
// content type is given, which would mislabel the data. The rows cover an empty body, a form-like
// one, a PUT and an explicit type.
TEST(HttpClient, ARequestWithoutAContentTypeGoesWithoutOne) {
  ServiceStandIn service;
  service.set_default("POST", "/p", StandInReply::empty(200));
  service.set_default("PUT", "/p", StandInReply::empty(200));
  struct Case {
    const char* method;
    const char* body;
    const char* content_type;  // null: none given
  };
  const Case cases[] = {{"POST", "", nullptr},
                        {"POST", "x=1", nullptr},
                        {"PUT", "{}", nullptr},
                        {"POST", "{}", "application/json"}};
  HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body);
    HttpRequest req;
    req.method = c.method;
    req.url = service.url() + "/p";
    if (c.content_type != nullptr) req.add_header("content-type", c.content_type);
    req.body = SecretString(c.body);
    ASSERT_TRUE(client.send(req));
    const auto seen = service.requests().back();
    EXPECT_EQ(seen.body, c.body);
    // Counted instead of looked up, so that a header sent twice, once by the caller and once by
    // libcurl, would show as 2.
    std::size_t named = 0;
    for (const auto& n : seen.header_names()) named += n == "content-type";
    EXPECT_EQ(named, c.content_type != nullptr ? 1u : 0u);
    if (c.content_type != nullptr) {
      EXPECT_EQ(seen.header("content-type"), c.content_type);
    }
  }
}

TEST(HttpClient, APostOnAConnectionThatDiedIsNotSentAgain) {
  // The second post goes over the kept connection, which the server then closes unanswered;
  // libcurl on its own would send it once more on a fresh connection.
  ServiceStandIn service;
  // Scripted replies are used up in order and the default answers after them. A wrongly repeated
  // post would therefore get "again" and succeed.
  service.script("POST", "/p", StandInReply::text(200, "first"));
  service.script("POST", "/p", StandInReply::close_without_reply());
  service.set_default("POST", "/p", StandInReply::text(200, "again"));
  // Both posts must go through one client, because the kept connection belongs to it.
  HttpClient client;
  HttpRequest req;
  req.method = "POST";
  req.url = service.url() + "/p";
  req.body = SecretString("{}");
  ASSERT_TRUE(client.send(req));
  auto second = client.send(req);
  ASSERT_FALSE(second);
  EXPECT_TRUE(holds_http_failure(second.error(), HttpFailure::other)) << second.error().message();
  EXPECT_EQ(classify_forward_failure(std::move(second).error()), ForwardErrorKind::Interrupted);
  // The answered post and the unanswered one; a silent resend would make it 3.
  EXPECT_EQ(service.count("POST", "/p"), 2u);

  // A GET may still be repeated on a fresh connection: it changes nothing on the server.
  service.script("GET", "/g", StandInReply::text(200, "first"));
  service.script("GET", "/g", StandInReply::close_without_reply());
  service.set_default("GET", "/g", StandInReply::text(200, "again"));
  HttpRequest get;
  get.url = service.url() + "/g";
  ASSERT_TRUE(client.send(get));
  // The second GET meets the closed connection, is sent once more, and the caller sees only the
  // default reply to that third request.
  auto repeated = client.send(get);
  ASSERT_TRUE(repeated) << repeated.error().message();
  EXPECT_EQ(repeated->body.view(), "again");
}

TEST(HttpClient, ABodyThatBreaksAfterTheHeadersKeepsItsStatusWhenAsked) {
  ServiceStandIn service;
  service.set_default("GET", "/cut",
                      StandInReply::text(502, std::string(4000, 'x')).cut_mid_body());
  service.set_default("GET", "/large", StandInReply::text(200, std::string(4000, 'y')));
  service.set_default("GET", "/gone", StandInReply::close_without_reply());
  // The cap makes /large fail on the client's side: its 4000 bytes exceed 1024 although the server
  // sends them all. The break in /cut comes from the server.
  HttpClient client(HttpClientOptions{.max_idle_connections = 4, .max_body_bytes = 1024});
  struct Case {
    const char* path;
    long status;  // 0: a failure either way
  };
  // Each path is requested twice, without the flag and then with it, which is why the replies
  // above are defaults and not one-time scripts.
  const Case cases[] = {{"/cut", 502}, {"/large", 200}, {"/gone", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HttpRequest req;
    req.url = service.url() + c.path;
    auto plain = client.send(req);
    ASSERT_FALSE(plain) << "without the flag a broken body is a failure";
    EXPECT_TRUE(holds_http_failure(plain.error(), HttpFailure::other)) << plain.error().message();

    req.keep_status_of_broken_body = true;
    auto kept = client.send(req);
    if (c.status == 0) {
      ASSERT_FALSE(kept) << "nothing arrived, so there is no status to keep";
      continue;
    }
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(kept->status, c.status);
    // The part that did arrive is dropped, so a caller cannot take a truncated body for a whole
    // one; the reason is in body_failure.
    EXPECT_TRUE(kept->body.empty());
    ASSERT_TRUE(kept->body_failure);
    EXPECT_EQ(classify_forward_failure(std::move(*kept->body_failure)),
              ForwardErrorKind::Interrupted);
  }
}

TEST(HttpStatusText, NamesKnownAndUnknownStatuses) {
  EXPECT_EQ(http_status_text(409), "409 Conflict");
  EXPECT_EQ(http_status_text(503), "503 Service Unavailable");
  // A number without a registered phrase still gives a printable text that starts with the number.
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace velmor

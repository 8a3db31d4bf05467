// The HTTP client's streaming receive against a loopback server (chunked and length-delimited
// bodies, redirects, a body without end), and the extra trusted CA file against a loopback TLS
// server whose CA and certificate `openssl` makes for the test.

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "velmor/core/net/http_client.hpp"
#include "velmor/testing/temp_home.hpp"

namespace velmor {
namespace {

// Together 40 × 4096 = 163840 bytes, far more than the 1024-byte cap that one test sets and enough
// to arrive in several reads.
constexpr std::size_t kPieces = 40;
constexpr std::size_t kPieceSize = 4096;

// Piece i of a streamed body: kPieceSize bytes of one letter, so that order and loss show.
std::string piece(std::size_t i) {
  // The letters repeat after 26 pieces: piece 25 is all 'z', piece 26 is 'a' again, and the last
  // one, 39, is 'n'. Neighbouring pieces always differ.
  return std::string(kPieceSize, static_cast<char>('a' + i % 26));
}

std::string whole_body() {
  std::string body;
  for (std::size_t i = 0; i < kPieces; ++i) body += piece(i);
  return body;
}

// Serves the same body chunked (`/chunked`), with a length (`/length`), without end
// (`/endless`), behind a redirect that carries a body of its own (`/moved`), and as a 404.
void add_routes(httplib::Server& server) {
  server.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [](std::size_t offset, httplib::DataSink& sink) {
                                       // The offset is the number of body bytes written so far.
                                       // Each call writes one whole piece, so it stays a multiple
                                       // of kPieceSize and the division gives the next index.
                                       const std::size_t i = offset / kPieceSize;
                                       if (i == kPieces) {
                                         // Reached at offset 163840. A chunked body has no length,
                                         // so without this call the provider would be asked for
                                         // more for ever.
                                         sink.done();
                                         return true;
                                       }
                                       const auto p = piece(i);
                                       return sink.write(p.data(), p.size());
                                     });
  });
  server.Get("/length", [](const httplib::Request&, httplib::Response& res) {
    // The declared length ends this body. The provider ignores how much is still wanted and writes
    // a full piece, which fits because the total is an exact multiple of the piece size.
    res.set_content_provider(kPieces * kPieceSize, "application/octet-stream",
                             [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               const auto p = piece(offset / kPieceSize);
                               return sink.write(p.data(), p.size());
                             });
  });
  server.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [](std::size_t offset, httplib::DataSink& sink) {
                                       // Never calls done(), so the body ends only when a write
                                       // fails because the client has gone, or when the server
                                       // stops.
                                       const auto p = piece(offset / kPieceSize);
                                       return sink.write(p.data(), p.size());
                                     });
  });
  server.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/length");
    // A text unlike any piece, so that a redirect body leaking into the received data would show
    // in the comparison.
    res.set_content("REDIRECT BODY", "text/plain");
  });
  server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no such thing", "text/plain");
  });
}

// Runs `server` on 127.0.0.1 until dropped.
class Running {
 public:
  explicit Running(httplib::Server& server) : server_(server) {
    // Binding is separate from listening so that the port is known, and a failure can be thrown,
    // before the thread exists.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind 127.0.0.1");
    // The constructor then waits until the server runs, so a test may connect at once and the
    // destructor's stop() finds a running server to end.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~Running() {
    // Has to come before the join, as the thread stays in the listen loop until the server is told
    // to stop.
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  // Not owned: the server must outlive this object.
  httplib::Server& server_;
  std::thread thread_;
  int port_ = 0;
};

struct Received {
  // A list, not a single value, so that a head delivered twice or one from a followed redirect is
  // noticed.
  std::vector<long> heads;
  std::string content_type;
  std::string body;
  std::size_t chunks = 0;
};

// The callbacks keep a reference to the given record, which must therefore outlive the receive
// call. Both return true, meaning that the transfer goes on.
HttpStreamReceiver collect(Received& into) {
  HttpStreamReceiver receiver;
  receiver.on_head = [&into](long status, const HttpHeaders& headers) {
    into.heads.push_back(status);
    into.content_type = std::string(headers.get("content-type").value_or(""));
    return true;
  };
  receiver.on_chunk = [&into](std::string_view chunk) {
    into.body.append(chunk);
    ++into.chunks;
    return true;
  };
  return receiver;
}

class HttpReceive : public ::testing::Test {
 protected:
  HttpReceive() {
    // The routes are in place before the server starts to listen, so its threads never see the
    // table change.
    add_routes(server);
    running = std::make_unique<Running>(server);
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(running->port()) + std::string(path);
  }

  // Declared before running so that it is destroyed after it; running stops and joins the thread
  // that uses this server.
  httplib::Server server;
  std::unique_ptr<Running> running;
};

TEST_F(HttpReceive, StreamsChunkedAndLengthDelimitedBodiesWholeAndInOrder) {
  // A body cap far below the body: the streamed form has none of its own.
  HttpClient client(HttpClientOptions{.max_idle_connections = 2, .max_body_bytes = 1024});
  for (const char* path : {"/chunked", "/length"}) {
    SCOPED_TRACE(path);
    Received got;
    HttpRequest request;
    request.url = url(path);
    auto reply = client.receive(request, collect(got));
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->url, url(path));
    // The bytes went to the callback, so the reply holds just the status, URL and headers.
    EXPECT_TRUE(reply->body.empty());
    EXPECT_EQ(got.heads, std::vector<long>{200});
    EXPECT_EQ(got.content_type, "application/octet-stream");
    EXPECT_EQ(got.body, whole_body());
    EXPECT_GT(got.chunks, 1u) << "the body arrives in pieces, not whole";
    if (std::string_view(path) == "/length") {
      EXPECT_EQ(reply->header("content-length"), std::to_string(kPieces * kPieceSize));
    }
  }
}

TEST_F(HttpReceive, AFollowedRedirectPassesNeitherItsHeadNorItsBody) {
  HttpClient client;
  Received got;
  HttpRequest request;
  request.url = url("/moved");
  request.redirects.follow = true;
  auto reply = client.receive(request, collect(got));
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->url, url("/length"));
  // One head only: the 302 was consumed by the client and its body was not passed on.
  EXPECT_EQ(got.heads, std::vector<long>{200});
  EXPECT_EQ(got.body, whole_body());

  // Not followed, the redirect is the final reply and comes whole to the receiver.
  Received unfollowed;
  request.redirects.follow = false;
  auto as_is = client.receive(request, collect(unfollowed));
  ASSERT_TRUE(as_is.ok()) << as_is.error().message();
  EXPECT_EQ(unfollowed.heads, std::vector<long>{302});
  EXPECT_EQ(unfollowed.body, "REDIRECT BODY");
}

TEST_F(HttpReceive, TheHeadCarriesTheStatusAndCanRefuseTheBody) {
  HttpClient client;
  Received got;
  HttpRequest request;
  request.url = url("/missing");
  auto reply = client.receive(request, collect(got));
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->status, 404);
  EXPECT_EQ(got.heads, std::vector<long>{404});
  EXPECT_EQ(got.body, "no such thing");

  std::size_t chunks = 0;
  HttpStreamReceiver refuse;
  // Returning false for the 404 ends the transfer before its body. The caller gets a failure of
  // kind cancelled, not a reply with that status.
  refuse.on_head = [](long status, const HttpHeaders&) { return status == 200; };
  refuse.on_chunk = [&chunks](std::string_view) { return ++chunks, true; };
  auto refused = client.receive(request, refuse);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(holds_http_failure(refused.error(), HttpFailure::cancelled))
      << refused.error().message();
  EXPECT_EQ(chunks, 0u);
}

TEST_F(HttpReceive, AChunkCallbackStopsABodyWithoutEnd) {
  HttpClient client;
  // 1048576 bytes. The head callback is left unset in this test, so it also shows that a receiver
  // may do without one.
  constexpr std::size_t kLimit = 1u << 20;
  std::size_t received = 0;
  HttpStreamReceiver receiver;
  receiver.on_chunk = [&](std::string_view chunk) {
    received += chunk.size();
    return received <= kLimit;  // stops at the first byte over the limit
  };
  HttpRequest request;
  request.url = url("/endless");
  auto reply = client.receive(request, receiver);
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(holds_http_failure(reply.error(), HttpFailure::cancelled)) << reply.error().message();
  EXPECT_GT(received, kLimit);
  // The callback sees whole chunks, so the total may pass the limit by part of one; the extra MiB
  // is a generous bound on that.
  EXPECT_LT(received, kLimit + 1024 * 1024) << "no more than one read past the stop";

  // The client's own stop works the same way in the streamed form.
  std::stop_source stop;
  HttpStreamReceiver stopping;
  // Returns true throughout, so only the stop token can end this transfer.
  stopping.on_chunk = [&stop](std::string_view) {
    stop.request_stop();
    return true;
  };
  auto stopped = client.receive(request, stopping, stop.get_token());
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(holds_http_failure(stopped.error(), HttpFailure::cancelled));
}

// ---- the extra trusted CA file ----

void run(const std::string& command) {
  // A fatal assertion returns from this function alone and not from its caller, so make() is
  // wrapped in ASSERT_NO_FATAL_FAILURE where the test calls it.
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// A CA and a certificate for IP 127.0.0.1 signed by it, made with the openssl command.
struct TestPki {
  testing::TempDir dir;
  std::string ca() const { return (dir.path() / "ca.pem").string(); }
  std::string other_ca() const { return (dir.path() / "other-ca.pem").string(); }
  std::string cert() const { return (dir.path() / "host.pem").string(); }
  std::string key() const { return (dir.path() / "host.key").string(); }

  void make() {
    const std::string d = dir.path().string();
    // The -nodes option leaves the private keys unencrypted; otherwise openssl would ask for a
    // passphrase.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // Both authorities are made in the same way, so the second is refused only because it did not
    // sign the host certificate. They come first, as the signing step below needs the key and
    // certificate of "ca".
    for (const char* name : {"ca", "other-ca"}) {
      run("openssl req -x509" + ec + " -keyout '" + d + "/" + name + ".key' -out '" + d + "/" +
          name + ".pem' -days 2 -subj '/CN=Velmor Test " + name +
          "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
    }
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // openssl reads it. The address is listed as an IP entry because a client that connects to a
    // bare IP looks for it there.
    std::ofstream(dir.path() / "host.ext")
        << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
           "extendedKeyUsage=serverAuth\n";
    run("openssl req" + ec + " -keyout '" + key() + "' -out '" + d +
        "/host.csr' -subj /CN=127.0.0.1");
    run("openssl x509 -req -in '" + d + "/host.csr' -CA '" + ca() + "' -CAkey '" + d +
        "/ca.key' -CAcreateserial -out '" + cert() + "' -days 2 -extfile '" + d + "/host.ext'");
  }
};

TEST(HttpExtraCaFile, IsTrustedBesideTheSystemStoreAndOnlyWhenGiven) {
  TestPki pki;
  ASSERT_NO_FATAL_FAILURE(pki.make());
  // Reads the certificate and key when constructed, so the files must have been made before.
  httplib::SSLServer server(pki.cert().c_str(), pki.key().c_str());
  ASSERT_TRUE(server.is_valid());
  add_routes(server);
  Running running(server);
  HttpRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(running.port()) + "/chunked";

  Received got;
  auto trusted =
      HttpClient(HttpClientOptions{.extra_ca_file = pki.ca()}).receive(request, collect(got));
  ASSERT_TRUE(trusted.ok()) << trusted.error().message();
  EXPECT_EQ(got.body, whole_body());
  // The same trust must hold for the form that returns the body whole, not just for the streamed
  // one.
  auto whole = HttpClient(HttpClientOptions{.extra_ca_file = pki.ca()}).send(request);
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  EXPECT_EQ(whole->body.view(), whole_body());

  const struct {
    const char* name;
    std::string ca_file;
  } refused[] = {
      {"system store alone", ""},
      {"another CA", pki.other_ca()},
      {"a file that does not exist", pki.ca() + ".missing"},
      {"a file without certificates", pki.key()},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto reply = HttpClient(HttpClientOptions{.extra_ca_file = c.ca_file}).send(request);
    ASSERT_FALSE(reply.ok());
    // Verification fails during the TLS handshake, before a request is sent, so it counts as a
    // connect failure. A CA file that is missing or holds no certificate fails in the same way and
    // is not silently ignored.
    EXPECT_TRUE(holds_http_failure(reply.error(), HttpFailure::connect)) << reply.error().message();
  }
}

}  // namespace
}  // namespace velmor

// The stand-in is what every request test trusts, so its recording and its odd replies are
// checked here over a raw socket, without the client in between.

#include "velmor/testing/service_stand_in.hpp"

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <string>
#include <thread>

#include "velmor/testing/vault_list_stand_in.hpp"

namespace velmor::testing {
namespace {

class RawConnection {
 public:
  explicit RawConnection(int port) : socket_(io_) {
    asio::error_code ec;
    socket_.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  // ASSERT_EQ returns from this function only, so a failed write marks the test as failed but the
  // caller goes on.
  void send(const std::string& bytes) {
    asio::error_code ec;
    ASSERT_EQ(asio::write(socket_, asio::buffer(bytes), ec), bytes.size()) << ec.message();
  }
  // Reads until the peer closes or `marker` has arrived.
  std::string read_until(const std::string& marker) {
    // The search runs over everything received so far, so a marker split between two reads is
    // still found. Bytes that arrive after the marker in the same read are returned as well.
    std::string out;
    char buf[4096];
    while (out.find(marker) == std::string::npos) {
      asio::error_code ec;
      const std::size_t n = socket_.read_some(asio::buffer(buf), ec);
      // A close and a reset both end the loop, and the caller gets whatever came before them,
      // possibly nothing.
      if (ec || n == 0) break;
      out.append(buf, n);
    }
    return out;
  }

 private:
  // The socket is built from this context, so the context must be declared first: members are
  // constructed in declaration order and destroyed in reverse.
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
};

TEST(ServiceStandIn, RecordsHeadersInWireOrderAcrossKeepAliveRequests) {
  ServiceStandIn service;
  service.script("POST", "/api/v1/x", StandInReply::json(201, {{"a", 1}}));
  RawConnection conn(service.port());
  conn.send(
      "POST /api/v1/x?q=1 HTTP/1.1\r\nHost: h\r\nZeta: 1\r\nAlpha:  two \r\n"
      "Content-Length: 3\r\n\r\nabc");
  // The first reply is read to the end of its body before the second request goes out on the same
  // connection; otherwise its remaining bytes would turn up in the second answer.
  std::string first = conn.read_until("{\"a\":1}");
  EXPECT_NE(first.find("HTTP/1.1 201"), std::string::npos);
  conn.send("GET /other HTTP/1.1\r\nHost: h\r\nB: 2\r\n\r\n");
  std::string second = conn.read_until("stand-in\"}");
  EXPECT_NE(second.find("HTTP/1.1 404"), std::string::npos);

  auto log = service.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].target, "/api/v1/x?q=1");
  EXPECT_EQ(log[0].path, "/api/v1/x");
  EXPECT_EQ(log[0].body, "abc");
  // Names are recorded in lower case and in the order sent, not sorted: zeta stays ahead of alpha.
  // The lookup below ignores case, and the value sent as "  two " comes back without its spaces.
  EXPECT_EQ(log[0].header_names(),
            (std::vector<std::string>{"host", "zeta", "alpha", "content-length"}));
  EXPECT_EQ(log[0].header("ALPHA"), "two");
  EXPECT_EQ(log[1].header_names(), (std::vector<std::string>{"host", "b"}));
}

TEST(ServiceStandIn, HeldReplyWaitsForReleaseAndCutReplyCloses) {
  ServiceStandIn service;
  bool hook_ran = false;
  service.script(
      "GET", "/held",
      StandInReply::json(200, {{"ok", true}}).held().before_reply([&](auto&) { hook_ran = true; }));
  service.set_default("GET", "/cut", StandInReply::text(200, std::string(100, 'y')).cut_mid_body());

  std::string held_reply;
  std::thread client([&] {
    RawConnection conn(service.port());
    conn.send("GET /held HTTP/1.1\r\nHost: h\r\n\r\n");
    held_reply = conn.read_until("{\"ok\":true}");
  });
  // Waiting for the arrival first makes the pause below measure the holding of the reply and not
  // the time taken to connect.
  ASSERT_TRUE(service.wait_for("GET", "/held", 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The client thread is still inside read_until here, so it has not yet assigned the string.
  EXPECT_TRUE(held_reply.empty());
  service.release_held();
  // The join comes before the checks on the hook flag and the reply, as both are set while the
  // client is being served.
  client.join();
  EXPECT_TRUE(hook_ran);
  EXPECT_NE(held_reply.find("{\"ok\":true}"), std::string::npos);

  RawConnection conn(service.port());
  conn.send("GET /cut HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string cut = conn.read_until("never");
  EXPECT_NE(cut.find("Content-Length: 100"), std::string::npos);
  EXPECT_NE(cut.find(std::string(50, 'y')), std::string::npos);
  EXPECT_EQ(cut.find(std::string(51, 'y')), std::string::npos);
}

TEST(ServiceStandIn, DropsOrResetsConnectionsWithoutAnAnswer) {
  ServiceStandIn service;
  service.set_default("GET", "/close", StandInReply::close_without_reply());
  service.set_default("GET", "/reset", StandInReply::reset_connection());
  for (const char* path : {"/close", "/reset"}) {
    SCOPED_TRACE(path);
    RawConnection conn(service.port());
    conn.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(conn.read_until("HTTP/"), "") << "not a byte of answer";
    // The request counts as received even though it got no answer.
    EXPECT_EQ(service.count("GET", path), 1u);
  }
}

TEST(ServiceStandIn, NotesAClientThatLeavesAHeldReplyAndCountsRequestsPerVault) {
  ServiceStandIn service;
  service.set_default("GET", "/held", StandInReply::empty(200).held());
  const std::string request =
      "GET /held HTTP/1.1\r\nHost: h\r\nX-Velmor-Target-Vault-ID: vlt_a\r\n\r\n";
  {
    // Two connections are needed to have two requests open at once, since each one is waiting for
    // its held reply.
    RawConnection first(service.port());
    RawConnection second(service.port());
    first.send(request);
    second.send(request);
    ASSERT_TRUE(service.wait_for("GET", "/held", 2));
    EXPECT_EQ(service.in_progress("vlt_a"), 2u);
    EXPECT_EQ(service.in_progress("vlt_b"), 0u);
    EXPECT_FALSE(service.requests()[0].client_closed);
  }  // both clients close their connections
  // The index is the request's place in the log, here 0 and 1. Both closes must be noted before
  // client_closed is read at the end of the test.
  EXPECT_TRUE(service.wait_for_client_close(0, std::chrono::seconds(1)));
  EXPECT_TRUE(service.wait_for_client_close(1, std::chrono::seconds(1)));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // The count may drop a little later than the close is noted, so it is polled every 5 ms for up
  // to one second instead of being read once.
  while (service.in_progress("vlt_a") != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(service.in_progress("vlt_a"), 0u);
  // The peak keeps its highest value, 2, after the current count has returned to 0.
  EXPECT_EQ(service.peak_in_progress("vlt_a"), 2u);
  EXPECT_GE(*service.requests()[0].client_closed, service.requests()[0].arrival);
}

TEST(StandInVaultList, FollowsCreationRenameResetAndDeletionAlsoWhenTheAnswerIsLost) {
  ServiceStandIn service;
  StandInVaultList vaults(service);
  vaults.add("vlt_00000000-0000-4000-8000-000000000001");
  // The id is fixed in advance so that the vault created by the POST below can be looked up by
  // name.
  vaults.set_next_id("vlt_00000000-0000-4000-8000-000000000002");
  const std::string body = R"({"display_name":"Notes","user_vault_id":"n"})";
  {
    RawConnection conn(service.port());
    conn.send("POST /api/v1/vaults HTTP/1.1\r\nHost: h\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    // Reading as far as the status member of the body shows that the answer was sent before the
    // list is examined.
    EXPECT_NE(conn.read_until("\"status\"").find("HTTP/1.1 201"), std::string::npos);
  }
  ASSERT_TRUE(vaults.find("vlt_00000000-0000-4000-8000-000000000002"));
  EXPECT_EQ((*vaults.find("vlt_00000000-0000-4000-8000-000000000002"))["name"], "Notes");

  const std::string renamed = R"({"display_name":"Work"})";
  const std::string second = "/api/v1/vaults/vlt_00000000-0000-4000-8000-000000000002";
  {
    RawConnection conn(service.port());
    conn.send("PATCH " + second + " HTTP/1.1\r\nHost: h\r\nContent-Length: " +
              std::to_string(renamed.size()) + "\r\nConnection: close\r\n\r\n" + renamed);
    // The marker is the blank line after the headers plus the opening brace of the body.
    conn.read_until("\r\n\r\n{");
  }
  EXPECT_EQ((*vaults.find("vlt_00000000-0000-4000-8000-000000000002"))["name"], "Work");
  {
    RawConnection conn(service.port());
    conn.send("POST " + second +
              "/reset HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n"
              "Connection: close\r\n\r\n");
    conn.read_until("true}");
  }
  EXPECT_EQ(vaults.resets("vlt_00000000-0000-4000-8000-000000000002"), 1u);

  // The deletion is applied, but its answer breaks off.
  service.script("DELETE", second, vaults.lost_reply());
  {
    RawConnection conn(service.port());
    conn.send("DELETE " + second + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    // The marker is the end of the full answer, so the read goes on until the connection closes,
    // and the check below proves that this end was missing.
    const std::string answer = conn.read_until("never arrives whole\"}");
    EXPECT_EQ(answer.find("never arrives whole\"}"), std::string::npos) << answer;
  }
  EXPECT_FALSE(vaults.find("vlt_00000000-0000-4000-8000-000000000002"));
  // What remains is the vault added at the start; the created one is gone although its client
  // never got the whole answer.
  EXPECT_EQ(vaults.list().size(), 1u);
}

}  // namespace
}  // namespace velmor::testing

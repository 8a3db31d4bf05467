// The listener over real Unix sockets, driven by the adapter-side test client: the happy path,
// hostile and malformed input, the deadlines and limits, capacity, the exclusive claim, the
// peer-uid refusal and the status counters.

#include "velmor/ipc/switchboard_listener.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <thread>

#include "velmor/base/random.hpp"
#include "velmor/core/constants.hpp"
#include "velmor/ipc/message_codec.hpp"
#include "velmor/testing/adapter_client.hpp"
#include "velmor/testing/temp_home.hpp"

namespace velmor::ipc {
namespace {

using namespace std::chrono_literals;
using testing::AdapterClient;
using testing::Key32;
using testing::RequestSpec;

// Copies byte for byte without checking an encoding, so payloads that are not valid UTF-8 can be
// compared too.
std::string text(const std::vector<std::uint8_t>& b) {
  return std::string(b.begin(), b.end());
}

// Answers by the payload's prefix: "echo:..." echoes, "error:CODE" fails with that public error,
// "sleep:MS" waits and echoes, "hang" never finishes. Cancellations are counted.
class ScriptedHandler final : public IpcRequestHandler {
 public:
  asio::awaitable<IpcReply> handle(IpcRequest request) override {
    // A copy of the payload for matching prefixes; the request keeps its own bytes, which the last
    // line moves into the reply.
    const std::string p = text(request.payload);
    if (p.rfind("error:", 0) == 0) {
      // The text after "error:" has to be a known code name, because the lookup's result is
      // dereferenced directly.
      co_return new_public_ipc_error(*public_ipc_error_code_from_name(p.substr(6)));
    }
    if (p.rfind("sleep:", 0) == 0 || p == "hang") {
      // "hang" is really a wait of 24 hours, far beyond any limit used here, so in practice only a
      // cancellation ends it. For "sleep:800", substr(6) leaves "800", taken as milliseconds.
      const auto wait = p == "hang" ? std::chrono::milliseconds(std::chrono::hours(24))
                                    : std::chrono::milliseconds(std::stoi(p.substr(6)));
      asio::steady_timer timer(co_await asio::this_coro::executor, wait);
      // Raised just before the coroutine suspends, so a test that sees the new count knows its
      // request has reached the handler.
      waiting.fetch_add(1);
      // as_tuple turns a cancelled wait into an error code instead of an exception, which lets the
      // branch below record it.
      auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) {
        // Stored before the counter is raised, so a test that has seen the new count reads the
        // time belonging to it.
        cancelled_at.store(std::chrono::steady_clock::now().time_since_epoch().count());
        cancelled.fetch_add(1);
        co_return new_public_ipc_error(PublicIpcErrorCode::INTERNAL);
      }
    }
    co_return std::move(request.payload);
  }
  // The handler runs on the io threads while the test thread reads these values, hence the
  // atomics.
  std::atomic<int> waiting{0};
  std::atomic<int> cancelled{0};
  std::atomic<std::chrono::steady_clock::rep> cancelled_at{0};
};

// Polls every 5 ms for up to 10 seconds, for state that the io threads change at their own pace.
// The final call gives a condition that came true during the last sleep one more chance.
bool eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// Runs the listener on two background threads while the test body uses the blocking client on its
// own thread. The listener and its clients share secret_, and start() has to come before
// connect(), connected() or status(), which all dereference handle_.
class ListenerTest : public ::testing::Test {
 protected:
  ListenerTest() {
    fill_random(secret_);
    // Started in the constructor's body, when io_ and guard_ already exist. Without the guard,
    // run() would return at once for lack of work.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ListenerTest() override {
    // The handle goes first, while the io threads can still run its cleanup. The threads are
    // joined before any member is destroyed, because they use io_ and handler_, and destroying a
    // joinable std::thread ends the process.
    handle_.reset();
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  SwitchboardSecret secret() const { return *SwitchboardSecret::from_bytes(secret_); }

  Result<SwitchboardHandle> start_with(ListenerOptions options) {
    // Each listener of a test gets the same directory and secret, so a second one competes for the
    // same socket name. Whatever directory the caller set is overwritten.
    options.endpoint_dir = dir_.path();
    return start_switchboard_listener(io_.get_executor(), secret(), handler_, options);
  }
  void start(ListenerOptions options = {}) {
    auto h = start_with(options);
    // The streamed text is evaluated only on failure, so error() is not called on a good result. A
    // failed ASSERT returns from this helper only, not from the test that called it.
    ASSERT_TRUE(h) << h.error().message();
    handle_.emplace(std::move(*h));
  }
  AdapterClient connect() {
    auto c = AdapterClient::connect(handle_->socket_path());
    // Throws because ASSERT macros need a function returning void; GoogleTest reports the
    // exception as a failure of the test.
    if (!c) throw std::runtime_error("connect failed");
    return std::move(*c);
  }
  AdapterClient connected() {
    AdapterClient c = connect();
    if (!c.handshake(secret_)) throw std::runtime_error("handshake failed");
    return c;
  }
  ListenerStatusSnapshot status() const { return handle_->status()->snapshot(); }

  testing::TempDir dir_;
  Key32 secret_{};
  std::shared_ptr<ScriptedHandler> handler_ = std::make_shared<ScriptedHandler>();
  asio::io_context io_;
  // Declared after io_, whose executor its initializer uses.
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::optional<SwitchboardHandle> handle_;
};

TEST_F(ListenerTest, ServesSeveralRequestsWithSequencesIdsAndProofs) {
  start();
  const auto fresh = status();
  EXPECT_TRUE(fresh.running);
  EXPECT_FALSE(fresh.last_error);
  EXPECT_EQ(fresh.active_connections, 0u);
  EXPECT_EQ(fresh.inflight_requests, 0u);
  // The pipe name depends on the secret alone, so an adapter that knows the secret can work out
  // the name itself.
  EXPECT_EQ(handle_->pipe_name(), switchboard_pipe_name(secret()));
  EXPECT_EQ(handle_->socket_path().filename(), handle_->pipe_name());

  AdapterClient c = connected();
  // request() checks the answer's proof, sequence, request id and route id itself.
  for (int i = 1; i <= 3; ++i) {
    // The two trailing bytes are not valid UTF-8, which shows that a payload is carried as raw
    // bytes and not as text.
    auto answer = c.request("echo:" + std::to_string(i) + "\xff\x80");
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->kind, "Response");
    EXPECT_EQ(answer->sequence, static_cast<std::uint64_t>(i));
    EXPECT_EQ(text(answer->payload), "echo:" + std::to_string(i) + "\xff\x80");
  }
  // A handler error is an ordinary answer of kind Error. It does not end the session: the large
  // request below goes over the same connection.
  auto failed = c.request("error:SIGNED_OUT", "route_legacy");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind, "Error");
  auto error = testing::parse_error_object(failed->payload);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, "SIGNED_OUT");
  EXPECT_EQ(error->message, "Velmor is signed out on this computer.");
  EXPECT_FALSE(error->retryable);

  // 1,048,576 bytes without a known prefix, so the handler simply returns them.
  auto big = c.request(std::string(1 << 20, 'x'));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->payload.size(), 1u << 20);

  // Closing between frames ends the session normally and frees its place.
  c.close();
  // Polled, because the switchboard notices the close on its own threads some time after close()
  // returns.
  EXPECT_TRUE(eventually([&] { return status().active_connections == 0; }));
}

// Each row breaks one rule; the switchboard must close the connection without another byte.
struct HostileCase {
  const char* name;
  // Receives a connection whose ServerHello is still unread. The action has to consume it, and any
  // answer it causes, so that the later check for silence sees only what follows the broken rule.
  std::function<void(AdapterClient&, const Key32& secret, ListenerTest&)> act;
};

// The length goes out as four bytes, lowest first: 4097 is 0x1001 and becomes 01 10 00 00.
std::vector<std::uint8_t> prefix_of(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
}

// Answers the ServerHello with a hello whose proof is correct for the values given. The version is
// not an input of the proof, so a hello of version 2 still carries a right one and can be refused
// only for its version.
void send_hello(AdapterClient& c, const Key32& secret, std::string_view label,
                std::uint16_t version = 1, bool swap_nonces = false) {
  auto server = c.read_server_hello();
  ASSERT_TRUE(server);
  Key32 nonce;
  fill_random(nonce);
  const Key32 proof = swap_nonces ? testing::adapter_handshake_proof(secret, label, nonce, *server)
                                  : testing::adapter_handshake_proof(secret, label, *server, nonce);
  ASSERT_TRUE(c.send_frame(testing::encode_client_hello_map(version, nonce, proof)));
}

// After a good handshake, a frame with the given values, proven unless told otherwise.
void send_after_handshake(AdapterClient& c, const Key32& secret,
                          const std::function<void(RequestSpec&)>& edit, bool prove = true,
                          std::uint8_t direction = 1) {
  ASSERT_TRUE(c.handshake(secret));
  RequestSpec spec;
  spec.payload = {'e', 'c', 'h', 'o', ':'};
  // The edit runs before the proof is made, so the proof covers the edited values and the frame
  // breaks only the rule under test.
  edit(spec);
  Key32 proof = testing::adapter_frame_proof(c.session_key(), direction, spec);
  // One flipped bit is enough to make the proof wrong while its length stays right.
  if (!prove) proof[0] ^= 0x01;
  ASSERT_TRUE(c.send_frame(testing::encode_request_map(spec, proof)));
}

TEST_F(ListenerTest, HostileInputClosesTheConnectionWithoutAnswer) {
  start();
  const auto none = [](RequestSpec&) {};
  std::vector<std::uint8_t> replayed_hello;
  {
    // A hello that was valid on an earlier connection.
    AdapterClient earlier = connect();
    auto server = earlier.read_server_hello();
    ASSERT_TRUE(server);
    Key32 nonce{};
    // The proof is bound to the server nonce of this connection. A later connection sends a nonce
    // of its own, so the same bytes no longer prove anything there.
    replayed_hello = testing::encode_client_hello_map(
        1, nonce,
        testing::adapter_handshake_proof(secret_, constants::kHandshakeClientProofLabel, *server,
                                         nonce));
  }
  const std::vector<HostileCase> cases = {
      {"wrong secret",
       [](AdapterClient& c, const Key32&, ListenerTest&) {
         Key32 other{};
         send_hello(c, other, constants::kHandshakeClientProofLabel);
       }},
      {"server label in the client proof",
       [](AdapterClient& c, const Key32& s, ListenerTest&) {
         send_hello(c, s, constants::kHandshakeServerProofLabel);
       }},
      {"nonces swapped",
       [](AdapterClient& c, const Key32& s, ListenerTest&) {
         send_hello(c, s, constants::kHandshakeClientProofLabel, 1, true);
       }},
      {"hello version 2 with a right proof",
       [](AdapterClient& c, const Key32& s, ListenerTest&) {
         send_hello(c, s, constants::kHandshakeClientProofLabel, 2);
       }},
      {"replayed hello",
       [&](AdapterClient& c, const Key32&, ListenerTest&) {
         ASSERT_TRUE(c.read_server_hello());
         ASSERT_TRUE(c.send_frame(replayed_hello));
       }},
      {"length prefix 0",
       [](AdapterClient& c, const Key32&, ListenerTest&) {
         ASSERT_TRUE(c.read_server_hello());
         ASSERT_TRUE(c.send_raw(prefix_of(0)));
       }},
      {"length prefix above the limit",
       [](AdapterClient& c, const Key32&, ListenerTest&) {
         ASSERT_TRUE(c.read_server_hello());
         ASSERT_TRUE(c.send_raw(prefix_of(static_cast<std::uint32_t>(kMaxFrameLen + 1))));
       }},
      {"truncated body",
       [](AdapterClient& c, const Key32&, ListenerTest&) {
         ASSERT_TRUE(c.read_server_hello());
         ASSERT_TRUE(c.send_raw(prefix_of(100)));
         // Ten of the 100 announced bytes, then the end of the stream, so the switchboard meets
         // the end inside a body. Only the sending side is shut, which leaves the client able to
         // see the connection close.
         ASSERT_TRUE(c.send_raw(std::vector<std::uint8_t>(10, 0x90)));
         c.shutdown_write();
       }},
      {"body that is not a hello",
       [](AdapterClient& c, const Key32&, ListenerTest&) {
         ASSERT_TRUE(c.read_server_hello());
         // The length prefix is right for this one-byte body, so the refusal has to come from
         // reading the hello and not from the framing.
         ASSERT_TRUE(c.send_frame(std::vector<std::uint8_t>{0xc1}));
       }},
      {"frame version 2",
       [&](AdapterClient& c, const Key32& s, ListenerTest&) {
         send_after_handshake(c, s, [](RequestSpec& r) { r.version = 2; });
       }},
      {"payload above the limit",
       [&](AdapterClient& c, const Key32& s, ListenerTest&) {
         send_after_handshake(c, s,
                              [](RequestSpec& r) { r.payload.assign(kMaxPayloadLen + 1, 'a'); });
       }},
      {"route id of 15 characters",
       [&](AdapterClient& c, const Key32& s, ListenerTest&) {
         send_after_handshake(c, s, [](RequestSpec& r) { r.route_id = "route_abcdefghi"; });
       }},
      {"route id with a dot",
       [&](AdapterClient& c, const Key32& s, ListenerTest&) {
         send_after_handshake(c, s, [](RequestSpec& r) { r.route_id = "route_abc.defghij"; });
       }},
      {"wrong proof", [&](AdapterClient& c, const Key32& s,
                          ListenerTest&) { send_after_handshake(c, s, none, false); }},
      {"proof of the other direction",
       [&](AdapterClient& c, const Key32& s, ListenerTest&) {
         send_after_handshake(c, s, none, true, 2);
       }},
      {"first sequence 0",
       [&](AdapterClient& c, const Key32& s, ListenerTest&) {
         send_after_handshake(c, s, [](RequestSpec& r) { r.sequence = 0; });
       }},
      {"first sequence 2",
       [&](AdapterClient& c, const Key32& s, ListenerTest&) {
         send_after_handshake(c, s, [](RequestSpec& r) { r.sequence = 2; });
       }},
      {"kind Response",
       [&](AdapterClient& c, const Key32& s, ListenerTest&) {
         send_after_handshake(c, s, [](RequestSpec& r) { r.kind = "Response"; });
       }},
      {"kind Error",
       [&](AdapterClient& c, const Key32& s, ListenerTest&) {
         send_after_handshake(c, s, [](RequestSpec& r) { r.kind = "Error"; });
       }},
      {"replayed request",
       [&](AdapterClient& c, const Key32& s, ListenerTest&) {
         ASSERT_TRUE(c.handshake(s));
         RequestSpec spec;
         spec.payload = {'e', 'c', 'h', 'o', ':'};
         // Kept as bytes so that the second send is identical. The first is served as sequence 1;
         // the switchboard then expects 2, and the copy still says 1.
         const auto frame = c.proven_request(spec);
         ASSERT_TRUE(c.send_frame(frame));
         // Takes the first answer off the stream; left there, it would count as bytes sent before
         // the close.
         ASSERT_EQ(c.read_frame().status, AdapterClient::ReadStatus::frame);
         ASSERT_TRUE(c.send_frame(frame));
       }},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    AdapterClient c = connect();
    // A failed ASSERT inside a row leaves only that row's function, so the check below still runs
    // and the trace names the row.
    row.act(c, secret_, *this);
    EXPECT_TRUE(c.closed_without_bytes()) << row.name;
  }
  // None of it disturbed the listener.
  AdapterClient good = connected();
  // A new connection is served after all the refused ones, and none of those refusals was recorded
  // as the listener's last error.
  EXPECT_TRUE(good.request("echo:still here"));
  EXPECT_FALSE(status().last_error);
}

TEST_F(ListenerTest, HandshakeIsCutAtItsDeadline) {
  ListenerOptions options;
  options.handshake_timeout = 300ms;
  start(options);
  AdapterClient silent = connect();
  // The switchboard speaks first, so its hello arrives although this client has sent nothing.
  ASSERT_TRUE(silent.read_server_hello());
  EXPECT_TRUE(silent.closed_without_bytes(5s));

  // A client that dribbles a valid hello one byte at a time is cut all the same.
  AdapterClient dribbler = connect();
  auto server = dribbler.read_server_hello();
  ASSERT_TRUE(server);
  Key32 nonce{};
  auto hello = testing::encode_client_hello_map(
      1, nonce,
      testing::adapter_handshake_proof(secret_, constants::kHandshakeClientProofLabel, *server,
                                       nonce));
  // The frame is built by hand, prefix included, because send_frame would not allow it to be sent
  // in pieces.
  auto framed = prefix_of(static_cast<std::uint32_t>(hello.size()));
  framed.insert(framed.end(), hello.begin(), hello.end());
  // At 20 ms a byte, the 300 ms are over after about 15 bytes, while nonce and proof alone take
  // 64. The limit therefore has to cover the whole handshake; one that restarted with every read
  // would let this client finish.
  for (std::uint8_t b : framed) {
    // A failing send is expected here, since the switchboard may close while the loop is still
    // running.
    if (!dribbler.send_raw(std::vector<std::uint8_t>{b})) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(dribbler.closed_without_bytes(5s));
}

TEST_F(ListenerTest, DefaultHandshakeDeadlineIsThreeSeconds) {
  start();
  AdapterClient silent = connect();
  ASSERT_TRUE(silent.read_server_hello());
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.closed_without_bytes(10s));
  // The clock starts only after the ServerHello has been read, when part of the three seconds may
  // already be gone, so the lower bound is 2 seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 2s);
}

TEST_F(ListenerTest, RequestLimitAnswersOutcomeUnknownAndTheConnectionGoesOn) {
  ListenerOptions options;
  options.request_timeout = 200ms;
  start(options);
  AdapterClient c = connected();
  auto answer = c.request("hang");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, "Error");
  auto error = testing::parse_error_object(answer->payload);
  ASSERT_TRUE(error);
  // On cancellation the scripted handler returns INTERNAL, yet the client sees OUTCOME_UNKNOWN:
  // the listener's own answer takes the place of the handler's.
  EXPECT_EQ(error->code, "OUTCOME_UNKNOWN");
  EXPECT_FALSE(error->retryable);
  // Read without polling: by the time the answer arrives, the handler must have been cancelled and
  // the request must no longer count as in flight.
  EXPECT_EQ(handler_->cancelled.load(), 1);
  EXPECT_EQ(status().inflight_requests, 0u);
  auto next = c.request("echo:after");
  ASSERT_TRUE(next);
  EXPECT_EQ(text(next->payload), "echo:after");
}

TEST_F(ListenerTest, LimitersAnswerLocalBusyWithoutCallingTheHandler) {
  ListenerOptions options;
  // One request at a time for the whole listener, so a second connection can run into the limit
  // set by the first.
  options.overall_requests = 1;
  start(options);
  AdapterClient slow = connected();
  RequestSpec spec;
  spec.payload = {'s', 'l', 'e', 'e', 'p', ':', '8', '0', '0'};
  // Sent without reading the answer, so "sleep:800" holds the only place while the other client
  // tries.
  ASSERT_TRUE(slow.send_frame(slow.proven_request(spec)));
  // Without this wait the other client's request could take the place first and be served.
  ASSERT_TRUE(eventually([&] { return status().inflight_requests == 1; }));
  EXPECT_EQ(status().active_connections, 1u);

  AdapterClient other = connected();
  auto busy = other.request("echo:1");
  ASSERT_TRUE(busy);
  auto error = testing::parse_error_object(busy->payload);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, "LOCAL_BUSY");
  EXPECT_TRUE(error->retryable);
  // Still 1: the refused request was not counted as running.
  EXPECT_EQ(status().inflight_requests, 1u);

  ASSERT_EQ(slow.read_frame().status, AdapterClient::ReadStatus::frame);
  // The place has to be free before the next request, or that one would be refused as well.
  ASSERT_TRUE(eventually([&] { return status().inflight_requests == 0; }));
  // The busy answer used sequence 1 in both directions; the next request carries 2.
  auto served = other.request("echo:2");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->sequence, 2u);
  EXPECT_EQ(text(served->payload), "echo:2");
}

TEST_F(ListenerTest, PerConnectionLimiterAlsoAnswersLocalBusy) {
  ListenerOptions options;
  // With no requests allowed, even the first is refused, so the limit can be tested without two
  // requests overlapping.
  options.per_connection_requests = 0;
  start(options);
  AdapterClient c = connected();
  auto busy = c.request("echo:1");
  ASSERT_TRUE(busy);
  EXPECT_EQ(testing::parse_error_object(busy->payload)->code, "LOCAL_BUSY");
}

TEST_F(ListenerTest, ThirtyThirdConnectionIsDroppedUntilOneEnds) {
  start();
  std::vector<AdapterClient> served;
  // All 32 have completed the handshake, so no unproven connection is left that could be dropped
  // to make room.
  for (int i = 0; i < 32; ++i) served.push_back(connected());
  ASSERT_TRUE(eventually([&] { return status().active_connections == 32; }));

  AdapterClient extra = connect();
  // The ServerHello was not read beforehand, so this also shows that a connection over capacity
  // does not even get that.
  EXPECT_TRUE(extra.closed_without_bytes());
  EXPECT_EQ(status().last_error, "local switchboard at capacity (32); connection dropped");
  EXPECT_TRUE(served.back().request("echo:unaffected"));

  served.pop_back();
  // Waits for the freed place to be counted; connecting sooner could meet the full listener again.
  ASSERT_TRUE(eventually([&] { return status().active_connections == 31; }));
  AdapterClient next = connected();
  EXPECT_TRUE(next.request("echo:welcome"));
  // The capacity text stays as the latest failure.
  EXPECT_EQ(status().last_error, "local switchboard at capacity (32); connection dropped");
}

// Before its handshake a connection gets no room for a frame longer than a `ClientHello`: one that
// announces more is ended at the length, long before the handshake's deadline, whatever it would
// send after. A hello within the bound, with an ignored member, still passes.
TEST_F(ListenerTest, AFrameLongerThanAHelloEndsTheHandshakeAtItsLength) {
  ListenerOptions options;
  // Far longer than the 10 seconds allowed below, so a close within that time cannot be the
  // deadline's doing.
  options.handshake_timeout = 120s;
  start(options);
  // 4097 is one byte above the bound of 4096, the second value is 16 MiB, and the last is the
  // limit for frames in general.
  for (const std::uint32_t announced :
       {std::uint32_t{4097}, std::uint32_t{16u << 20}, static_cast<std::uint32_t>(kMaxFrameLen)}) {
    SCOPED_TRACE(announced);
    AdapterClient c = connect();
    ASSERT_TRUE(c.read_server_hello());
    // Only the prefix is sent and no body follows, so the announced length has to be enough for
    // the refusal.
    ASSERT_TRUE(c.send_raw(prefix_of(announced)));
    EXPECT_TRUE(c.closed_without_bytes(10s));
  }

  AdapterClient padded = connect();
  auto server = padded.read_server_hello();
  ASSERT_TRUE(server);
  Key32 nonce{};
  fill_random(nonce);
  const Key32 proof = testing::adapter_handshake_proof(
      secret_, constants::kHandshakeClientProofLabel, *server, nonce);
  testing::MsgWriter hello;
  // map(4) announces four members, and exactly four have to follow: version, client_nonce, padding
  // and proof.
  hello.map(4).str("version").uint(1).str("client_nonce").byte_array(nonce);
  // 3000 bytes bring the hello near the bound while leaving room for the other members; the
  // assertion below checks that it stays within it.
  hello.str("padding").bin(std::vector<std::uint8_t>(3000, 0x5a));
  hello.str("proof").byte_array(proof);
  ASSERT_LE(hello.bytes().size(), 4096u);
  ASSERT_TRUE(padded.send_frame(hello.bytes()));
  const auto auth = padded.read_frame();
  EXPECT_EQ(auth.status, AdapterClient::ReadStatus::frame) << "ServerAuth follows";
}

// Another process of the user that floods the switchboard with connections that never prove
// anything: it opens one as soon as the last one has its ServerHello, keeps the newest hundred
// open and writes a byte to `report` for each. Only system calls after the fork.
[[noreturn]] void flood_switchboard(const std::filesystem::path& socket, int report) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds. The address was zeroed above, so the path
  // stays terminated.
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  int held[100];
  std::size_t next = 0;
  // -1 marks a slot without a socket, which the loop must not close.
  for (int& fd : held) fd = -1;
  while (true) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) ::_exit(2);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      // Blocks until the switchboard has sent something or closed the connection, so the flood
      // goes as fast as it is handled.
      std::uint8_t hello[64];
      (void)::read(fd, hello, sizeof hello);
    }
    // The slots form a ring: the 101st connection comes back to slot 0 and closes the oldest
    // socket before taking its place.
    if (held[next] >= 0) ::close(held[next]);
    held[next] = fd;
    next = (next + 1) % 100;
    const char opened = 1;
    if (::write(report, &opened, 1) != 1) ::_exit(0);
  }
}

// While such a flood runs, real adapters connect one after another: each one is served, and the
// adapters served before the flood keep their places.
TEST_F(ListenerTest, AFloodOfUnprovenConnectionsNeitherKeepsOutNorDisplacesRealAdapters) {
  start();
  std::vector<AdapterClient> served;
  // These hold 4 of the 32 places with completed handshakes before the flood begins.
  for (int i = 0; i < 4; ++i) served.push_back(connected());

  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // The child has only the thread that called fork, so the listener's io threads go on in the
  // parent and the flood reaches them over the socket like any other process.
  const pid_t flood = ::fork();
  ASSERT_GE(flood, 0);
  if (flood == 0) {
    ::close(report[0]);
    flood_switchboard(handle_->socket_path(), report[1]);
  }
  ::close(report[1]);
  // Enough connections to have taken every free place twice over.
  for (int opened = 0; opened < 64;) {
    char got[64];
    // The parent has closed its own writing end, so the read returns 0 once the child is gone, and
    // the test fails instead of waiting forever. One read may bring several reports, which is why
    // n is added and not 1.
    const ssize_t n = ::read(report[0], got, sizeof got);
    ASSERT_GT(n, 0) << "the flood ended";
    opened += static_cast<int>(n);
  }
  int served_adapters = 0;
  // The flood is still running during this loop. Every adapter must connect, pass the handshake
  // and get an answer on its first attempt.
  for (int i = 0; i < 20; ++i) {
    auto c = AdapterClient::connect(handle_->socket_path());
    if (c && c->handshake(secret_) && c->request("echo:through the flood")) ++served_adapters;
  }
  ::kill(flood, SIGKILL);
  ::waitpid(flood, nullptr, 0);
  ::close(report[0]);
  // Checked after the child has been killed and reaped, so a wrong count does not leave the flood
  // running.
  EXPECT_EQ(served_adapters, 20);
  for (auto& c : served) EXPECT_TRUE(c.request("echo:still served"));
  // This text differs from the one for a listener full of proven adapters: here a connection
  // without a handshake was dropped.
  EXPECT_EQ(status().last_error,
            "local switchboard at capacity (32); a connection without a handshake dropped");
}

TEST_F(ListenerTest, SecondListenerFailsToClaimUntilTheFirstStops) {
  start();
  // Same directory and same secret, hence the same socket name, which the first listener still
  // holds.
  auto second = start_with({});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "claim Velmor local switchboard pipe");
  AdapterClient c = connected();
  EXPECT_TRUE(c.request("echo:first"));

  handle_->stop();
  // The claim can be taken again only after the listener has really ended, which happens some time
  // after stop() returns.
  ASSERT_TRUE(eventually([&] { return !status().running; }));
  // A session that was being served goes on.
  EXPECT_TRUE(c.request("echo:still"));
  auto again = start_with({});
  EXPECT_TRUE(again) << again.error().message();
}

TEST_F(ListenerTest, PeerOfAnotherUserGetsNoByte) {
  // Only root may switch to another user, so the test is skipped for everyone else.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  start();
  // Let another user reach the socket, so that only the peer-uid check stands in the way.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  // Connecting to a Unix socket needs write permission on its file, and 0711 on the directory lets
  // others pass through it.
  ASSERT_EQ(::chmod(handle_->socket_path().c_str(), 0666), 0);
  // Taken before the fork, so the child does not have to build the string.
  const std::string path = handle_->socket_path().string();
  const pid_t child = ::fork();
  if (child == 0) {
    // The group has to change first: once the user is no longer root, setgid would be refused.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(2);
    char byte;
    // A result of 0 means the connection ended without a byte. Anything else gives exit code 1, so
    // an error in recv fails the test too.
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    _exit(n == 0 ? 0 : 1);
  }
  int wstatus = 0;
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  // The exit code has a meaning only if the child exited by itself and was not ended by a signal.
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "1: bytes were sent, 2: connect failed";
  EXPECT_EQ(status().active_connections, 0u);
}

TEST_F(ListenerTest, StatusCountsConnectionsAndRequestsInFlight) {
  start();
  AdapterClient c = connected();
  ASSERT_TRUE(eventually([&] { return status().active_connections == 1; }));
  RequestSpec spec;
  // "sleep:300" keeps the request running long enough for the polling below to see it.
  spec.payload = {'s', 'l', 'e', 'e', 'p', ':', '3', '0', '0'};
  ASSERT_TRUE(c.send_frame(c.proven_request(spec)));
  EXPECT_TRUE(eventually([&] { return status().inflight_requests == 1; }));
  ASSERT_EQ(c.read_frame().status, AdapterClient::ReadStatus::frame);
  EXPECT_EQ(status().inflight_requests, 0u);
  c.close();
  EXPECT_TRUE(eventually([&] { return status().active_connections == 0; }));
  handle_->stop();
  EXPECT_TRUE(eventually([&] { return !status().running; }));
}

TEST_F(ListenerTest, AnAdapterThatLeavesCancelsItsRunningRequest) {
  struct Leave {
    const char* name;
    // A plain function pointer is enough, because the lambdas in the table capture nothing.
    void (*leave)(AdapterClient&);
  };
  const Leave cases[] = {
      {"close", [](AdapterClient& c) { c.close(); }},
      {"end of stream, still reading", [](AdapterClient& c) { c.shutdown_write(); }},
  };
  start();
  for (const auto& [name, leave] : cases) {
    SCOPED_TRACE(name);
    // Both rows share one handler and its counters keep growing, so each row compares with the
    // values it started from.
    const int cancelled_before = handler_->cancelled.load();
    const int waiting_before = handler_->waiting.load();
    AdapterClient c = connected();
    RequestSpec spec;
    spec.payload = {'h', 'a', 'n', 'g'};
    ASSERT_TRUE(c.send_frame(c.proven_request(spec)));
    // Leaving before the handler waits could end the connection before any request ran, and then
    // there would be nothing to cancel.
    ASSERT_TRUE(eventually([&] { return handler_->waiting.load() == waiting_before + 1; }));
    const auto left = std::chrono::steady_clock::now();
    leave(c);
    ASSERT_TRUE(eventually([&] { return handler_->cancelled.load() == cancelled_before + 1; }));
    // Rebuilds the time point from the stored tick count. Both times come from the same steady
    // clock in one process, so they can be subtracted.
    const std::chrono::steady_clock::time_point seen{
        std::chrono::steady_clock::duration(handler_->cancelled_at.load())};
    // At once, not at the request's time limit (8 minutes); the bound leaves room for a
    // loaded machine.
    EXPECT_LT(seen - left, 1s);
    EXPECT_TRUE(eventually([&] { return status().inflight_requests == 0; }));
    EXPECT_TRUE(eventually([&] { return status().active_connections == 0; }));
  }
}

TEST_F(ListenerTest, ANextFrameSentDuringARequestWaitsForTheAnswer) {
  start();
  AdapterClient c = connected();
  RequestSpec first;
  first.payload = {'s', 'l', 'e', 'e', 'p', ':', '1', '0', '0'};
  ASSERT_TRUE(c.send_frame(c.proven_request(first)));
  // Makes sure the second frame is sent while the first request is still running.
  ASSERT_TRUE(eventually([&] { return handler_->waiting.load() == 1; }));
  RequestSpec second;
  // Sequences count up by one per connection, so the second number is known before the first
  // answer arrives.
  second.sequence = 2;
  second.payload = {'e', 'c', 'h', 'o', ':', '2'};
  ASSERT_TRUE(c.send_frame(c.proven_request(second)));

  auto one = c.read_frame();
  ASSERT_EQ(one.status, AdapterClient::ReadStatus::frame);
  auto two = c.read_frame();
  ASSERT_EQ(two.status, AdapterClient::ReadStatus::frame);
  // Bytes that arrive during a request must not be taken for the adapter leaving.
  EXPECT_EQ(handler_->cancelled.load(), 0);
}

TEST_F(ListenerTest, FramesSentTogetherAreAnsweredInTurnEvenWhenTheAdapterThenStopsSending) {
  start();
  AdapterClient c = connected();
  RequestSpec first;
  first.payload = {'s', 'l', 'e', 'e', 'p', ':', '5', '0'};
  RequestSpec second;
  second.sequence = 2;
  second.payload = {'e', 'c', 'h', 'o', ':', '2'};
  // Both frames in one write, so the switchboard reads the second with the first; then the
  // adapter ends its sending side while still reading. The end of the stream comes after a
  // whole frame, so neither request is cut short.
  std::vector<std::uint8_t> both;
  // Each body gets its own length prefix, since send_raw adds nothing and the switchboard has to
  // find the border between the two frames.
  for (const RequestSpec* spec : {&first, &second}) {
    const auto body = c.proven_request(*spec);
    const auto prefix = prefix_of(static_cast<std::uint32_t>(body.size()));
    both.insert(both.end(), prefix.begin(), prefix.end());
    both.insert(both.end(), body.begin(), body.end());
  }
  ASSERT_TRUE(c.send_raw(both));
  c.shutdown_write();

  // The slow request was sent first and must be answered first, although the second could be
  // finished at once.
  for (const std::string expected : {"sleep:50", "echo:2"}) {
    auto answer = c.read_frame();
    ASSERT_EQ(answer.status, AdapterClient::ReadStatus::frame) << expected;
    auto parsed = testing::parse_answer_frame(answer.body);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->kind, "Response");
    EXPECT_EQ(text(parsed->payload), expected);
  }
  // A stream that ends with nothing more sent cancels the running request, as the test of leaving
  // adapters shows. Here a whole second frame lies before the end, and both requests run to
  // completion.
  EXPECT_EQ(handler_->cancelled.load(), 0);
  // With both answers delivered and no more input to come, the switchboard closes its side without
  // sending anything further.
  EXPECT_TRUE(c.closed_without_bytes());
}

}  // namespace
}  // namespace velmor::ipc

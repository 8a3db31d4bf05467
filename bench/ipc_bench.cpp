// Costs of the switchboard transport, each beside its baseline: encode and decode of a frame
// against a memcpy of the same bytes, the frame proof over 16 MiB, and a handshake plus 1 KiB
// request round trip over the real socket against the same exchange with a plain server on the
// same executor model (one Asio thread, a coroutine per connection). Since adapters keep their
// connection open, the two parts are also measured apart, each against that plain server:
// connect + handshake against connect + greeting, and one 1 KiB request on an open session
// against a plain request/reply of the same sizes on an open socket. These four also report the
// server thread's CPU time per iteration (server_cpu_us) beside the client's own (CPU).
// Decoding a 16 MiB frame also reports the peak of the memory it allocates.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <thread>

#include "velmor/base/random.hpp"
#include "velmor/ipc/frame_checks.hpp"
#include "velmor/ipc/message_codec.hpp"
#include "velmor/ipc/switchboard_listener.hpp"
#include "velmor/testing/adapter_client.hpp"

namespace {

// Counts live heap bytes so a benchmark can report the peak it caused.
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void note_alloc(std::size_t n) {
  const std::size_t now = g_live.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n + 16);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  note_alloc(n);
  return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  char* base = static_cast<char*>(p) - 16;
  g_live.fetch_sub(*reinterpret_cast<std::size_t*>(base));
  std::free(base);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace velmor::ipc {
namespace {

// CPU time the given thread has used so far.
std::chrono::nanoseconds thread_cpu_time(std::thread& thread) {
  clockid_t clock{};
  timespec ts{};
  if (::pthread_getcpuclockid(thread.native_handle(), &clock) != 0 ||
      ::clock_gettime(clock, &ts) != 0) {
    return {};
  }
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Reports the server thread's CPU time per iteration beside the client's own.
class ServerCpu {
 public:
  ServerCpu(benchmark::State& state, std::thread& server)
      : state_(state), server_(server), start_(thread_cpu_time(server)) {}
  ~ServerCpu() {
    if (state_.iterations() == 0) return;
    const auto used = thread_cpu_time(server_) - start_;
    state_.counters["server_cpu_us"] = std::chrono::duration<double, std::micro>(used).count() /
                                       static_cast<double>(state_.iterations());
  }

 private:
  benchmark::State& state_;
  std::thread& server_;
  std::chrono::nanoseconds start_;
};

constexpr std::size_t kBig = 16u << 20;
constexpr std::size_t kSmall = 1024;

// JSON-RPC-like text, as the bridge carries.
std::vector<std::uint8_t> payload_of(std::size_t n) {
  static const char kText[] = "{\"jsonrpc\":\"2.0\",\"id\":17,\"method\":\"tools/call\"} ";
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(kText[i % 48]);
  return out;
}

AuthenticatedFrame frame_of(std::size_t n) {
  AuthenticatedFrame f;
  f.sequence = 1;
  f.route_id = "route_0123456789abcdef0123456789abcdef";
  f.payload = payload_of(n);
  return f;
}

void BM_Memcpy(benchmark::State& state) {
  const auto src = payload_of(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(src.size()));
}
BENCHMARK(BM_Memcpy)->Arg(kSmall)->Arg(kBig);

void BM_EncodeFrame(benchmark::State& state) {
  const auto f = frame_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto body = encode_authenticated_frame(f);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.payload.size()));
}
BENCHMARK(BM_EncodeFrame)->Arg(kSmall)->Arg(kBig);

void BM_DecodeFrame(benchmark::State& state) {
  const auto body = encode_authenticated_frame(frame_of(static_cast<std::size_t>(state.range(0))));
  std::size_t peak_extra = 0;
  for (auto _ : state) {
    const std::size_t before = g_live.load();
    g_peak.store(before);
    auto f = decode_authenticated_frame(body);
    benchmark::DoNotOptimize(f);
    peak_extra = std::max(peak_extra, g_peak.load() - before);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.counters["peak_alloc_per_payload"] =
      static_cast<double>(peak_extra) / static_cast<double>(state.range(0));
}
BENCHMARK(BM_DecodeFrame)->Arg(kSmall)->Arg(kBig);

void BM_FrameProof16MiB(benchmark::State& state) {
  const auto f = frame_of(kBig);
  const Bytes32 key{};
  for (auto _ : state) {
    auto proof = frame_proof(key, FrameDirection::adapter_to_client, f);
    benchmark::DoNotOptimize(proof);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBig));
}
BENCHMARK(BM_FrameProof16MiB);

class EchoHandler final : public IpcRequestHandler {
 public:
  asio::awaitable<IpcReply> handle(IpcRequest request) override {
    co_return std::move(request.payload);
  }
};

// A switchboard listener with the echo handler on one Asio thread, in a folder of its own.
class SwitchboardFixture {
 public:
  SwitchboardFixture() : guard_(asio::make_work_guard(io_)) {
    char dir_template[] = "/tmp/velmor-bench-XXXXXX";
    dir_ = ::mkdtemp(dir_template);
    fill_random(secret_);
    runner_ = std::thread([this] { io_.run(); });
    ListenerOptions options;
    options.endpoint_dir = dir_;
    auto started =
        start_switchboard_listener(io_.get_executor(), *SwitchboardSecret::from_bytes(secret_),
                                   std::make_shared<EchoHandler>(), options);
    if (started) handle_.emplace(std::move(*started));
  }
  ~SwitchboardFixture() {
    if (handle_) handle_->stop();
    guard_.reset();
    io_.stop();
    runner_.join();
    std::filesystem::remove_all(dir_);
  }
  bool running() const { return handle_.has_value(); }
  const std::filesystem::path& socket_path() const { return handle_->socket_path(); }
  const testing::Key32& secret() const { return secret_; }
  std::thread& server_thread() { return runner_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::filesystem::path dir_;
  testing::Key32 secret_{};
  std::thread runner_;
  std::optional<SwitchboardHandle> handle_;
};

// Message sizes of the switchboard's exchanges, length prefixes included: the ServerHello, the
// ClientHello with its proof, the ServerAuth; a 1 KiB request frame and its answer.
constexpr std::size_t kGreetingSize = 90;
constexpr std::size_t kClientProofSize = 160;
constexpr std::size_t kServerAuthSize = 83;
constexpr std::size_t kRequestSize = kSmall + 200;

// A plain server as a good plain server is written on this executor model: one Asio thread, an
// accept loop and a coroutine per connection. With `greeting` it plays the handshake's three
// messages on each new connection, then answers every message of kRequestSize with as many bytes.
class PlainFixture {
 public:
  PlainFixture() : guard_(asio::make_work_guard(io_)), acceptor_(io_) {
    char dir_template[] = "/tmp/velmor-bench-XXXXXX";
    dir_ = ::mkdtemp(dir_template);
    path_ = dir_ / "plain.sock";
    acceptor_.open(asio::local::stream_protocol());
    acceptor_.bind(asio::local::stream_protocol::endpoint(path_.string()));
    acceptor_.listen();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    runner_ = std::thread([this] { io_.run(); });
  }
  ~PlainFixture() {
    guard_.reset();
    io_.stop();
    runner_.join();
    std::filesystem::remove_all(dir_);
  }
  const std::filesystem::path& socket_path() const { return path_; }
  std::thread& server_thread() { return runner_; }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      asio::local::stream_protocol::socket socket =
          co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> serve(asio::local::stream_protocol::socket socket) {
    std::vector<char> buf(kRequestSize, 'q');
    co_await asio::async_write(socket, asio::buffer(buf.data(), kGreetingSize),
                               asio::use_awaitable);
    co_await asio::async_read(socket, asio::buffer(buf.data(), kClientProofSize),
                              asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(buf.data(), kServerAuthSize),
                               asio::use_awaitable);
    for (;;) {
      co_await asio::async_read(socket, asio::buffer(buf.data(), kRequestSize),
                                asio::use_awaitable);
      co_await asio::async_write(socket, asio::buffer(buf.data(), kRequestSize),
                                 asio::use_awaitable);
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::local::stream_protocol::acceptor acceptor_;
  std::filesystem::path dir_;
  std::filesystem::path path_;
  std::thread runner_;
};

// A blocking client of the plain server.
class PlainClient {
 public:
  explicit PlainClient(const std::filesystem::path& path)
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~PlainClient() { ::close(fd_); }
  PlainClient(const PlainClient&) = delete;
  PlainClient& operator=(const PlainClient&) = delete;

  bool greeting() {
    return connected_ && read_n(kGreetingSize) && send_n(kClientProofSize) &&
           read_n(kServerAuthSize);
  }
  bool request() { return send_n(kRequestSize) && read_n(kRequestSize); }

 private:
  bool send_n(std::size_t n) {
    std::size_t sent = 0;
    while (sent < n) {
      const ssize_t w = ::send(fd_, buf_.data() + sent, n - sent, MSG_NOSIGNAL);
      if (w <= 0) return false;
      sent += static_cast<std::size_t>(w);
    }
    return true;
  }
  bool read_n(std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd_, buf_.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }

  int fd_;
  bool connected_ = false;
  std::vector<char> buf_ = std::vector<char>(kRequestSize, 'q');
};

void BM_SwitchboardConnectAndHandshake(benchmark::State& state) {
  SwitchboardFixture board;
  if (!board.running()) {
    state.SkipWithError("listener did not start");
    return;
  }
  const ServerCpu server_cpu(state, board.server_thread());
  for (auto _ : state) {
    // Without a time limit, as the plain client reads.
    auto client = testing::AdapterClient::connect(board.socket_path());
    if (!client || !client->handshake(board.secret(), testing::AdapterClient::kNoTimeLimit)) {
      state.SkipWithError("handshake failed");
      break;
    }
  }
}
BENCHMARK(BM_SwitchboardConnectAndHandshake)
    ->UseRealTime()
    ->Repetitions(7)
    ->DisplayAggregatesOnly(true);

void BM_PlainConnectAndGreeting(benchmark::State& state) {
  PlainFixture plain;
  const ServerCpu server_cpu(state, plain.server_thread());
  for (auto _ : state) {
    PlainClient client(plain.socket_path());
    if (!client.greeting()) {
      state.SkipWithError("plain greeting failed");
      break;
    }
  }
}
BENCHMARK(BM_PlainConnectAndGreeting)->UseRealTime()->Repetitions(7)->DisplayAggregatesOnly(true);

void BM_SwitchboardRequestOnOpenSession(benchmark::State& state) {
  SwitchboardFixture board;
  if (!board.running()) {
    state.SkipWithError("listener did not start");
    return;
  }
  auto client = testing::AdapterClient::connect(board.socket_path());
  if (!client || !client->handshake(board.secret())) {
    state.SkipWithError("handshake failed");
    return;
  }
  const std::string payload(kSmall, 'q');
  const ServerCpu server_cpu(state, board.server_thread());
  for (auto _ : state) {
    // Without a time limit, as the plain client reads.
    if (!client->request(payload, "route_0123456789abcdef", testing::AdapterClient::kNoTimeLimit)) {
      state.SkipWithError("request failed");
      break;
    }
  }
}
BENCHMARK(BM_SwitchboardRequestOnOpenSession)
    ->UseRealTime()
    ->Repetitions(7)
    ->DisplayAggregatesOnly(true);

void BM_PlainRequestOnOpenSocket(benchmark::State& state) {
  PlainFixture plain;
  PlainClient client(plain.socket_path());
  if (!client.greeting()) {
    state.SkipWithError("plain greeting failed");
    return;
  }
  const ServerCpu server_cpu(state, plain.server_thread());
  for (auto _ : state) {
    if (!client.request()) {
      state.SkipWithError("plain request failed");
      break;
    }
  }
}
BENCHMARK(BM_PlainRequestOnOpenSocket)->UseRealTime()->Repetitions(7)->DisplayAggregatesOnly(true);

// The whole exchange of a new adapter: connect, handshake and one 1 KiB request, against the
// same exchange with the plain server. What is left of the switchboard's time beyond the plain
// one is what the transport itself costs.
void BM_SwitchboardHandshakeAndRequest(benchmark::State& state) {
  SwitchboardFixture board;
  if (!board.running()) {
    state.SkipWithError("listener did not start");
    return;
  }
  const std::string payload(kSmall, 'q');
  for (auto _ : state) {
    auto client = testing::AdapterClient::connect(board.socket_path());
    if (!client || !client->handshake(board.secret()) || !client->request(payload)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
}
BENCHMARK(BM_SwitchboardHandshakeAndRequest)->UseRealTime();

void BM_PlainSocketEcho(benchmark::State& state) {
  PlainFixture plain;
  for (auto _ : state) {
    PlainClient client(plain.socket_path());
    if (!client.greeting() || !client.request()) {
      state.SkipWithError("plain exchange failed");
      break;
    }
  }
}
BENCHMARK(BM_PlainSocketEcho)->UseRealTime();

}  // namespace
}  // namespace velmor::ipc

BENCHMARK_MAIN();

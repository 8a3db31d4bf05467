// The adapter's cost: a 1 KiB tools/call round trip through velmor-client and the switchboard
// against the same request through the switchboard client alone (the difference is the
// adapter's hop), the adapter's resident memory while idle, and the time from its exec to the
// answer of its first initialize, handshake included.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "velmor/client/mcp_message.hpp"
#include "velmor/ipc/frame_checks.hpp"
#include "velmor/ipc/message_codec.hpp"
#include "velmor/ipc/switchboard_listener.hpp"
#include "velmor/ipc/switchboard_secret.hpp"
#include "velmor/testing/adapter_client.hpp"
#include "velmor/testing/child_process.hpp"
#include "velmor/testing/temp_home.hpp"

namespace velmor::ipc {
namespace {

constexpr const char* kBenchRoute = "route_0123456789abcdef";

class EchoingHandler final : public IpcRequestHandler {
 public:
  asio::awaitable<IpcReply> handle(IpcRequest request) override {
    co_return std::move(request.payload);
  }
};

// A temporary HOME with the switchboard secret in its fallback file, and the real listener on
// it with an echo handler on one Asio thread.
class AdapterFixture {
 public:
  AdapterFixture() : guard_(asio::make_work_guard(io_)) {
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    auto secret = load_or_create_switchboard_secret();
    if (!secret) return;
    std::copy(secret->key().begin(), secret->key().end(), key_.begin());
    runner_ = std::thread([this] { io_.run(); });
    ListenerOptions options;
    options.endpoint_dir = runtime_.path();
    auto started = start_switchboard_listener(io_.get_executor(), std::move(*secret),
                                              std::make_shared<EchoingHandler>(), options);
    if (started) handle_.emplace(std::move(*started));
  }
  ~AdapterFixture() {
    if (handle_) handle_->stop();
    guard_.reset();
    io_.stop();
    if (runner_.joinable()) runner_.join();
  }
  bool running() const { return handle_.has_value(); }
  const std::filesystem::path& socket_path() const { return handle_->socket_path(); }
  const testing::Key32& key() const { return key_; }

  std::unique_ptr<testing::LineChild> start_adapter() const {
    return std::make_unique<testing::LineChild>(
        VELMOR_CLIENT_PATH, std::vector<std::string>{"run", "--route-id", kBenchRoute});
  }

 private:
  testing::TempHome home_;
  testing::TempDir runtime_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  testing::Key32 key_{};
  std::thread runner_;
  std::optional<SwitchboardHandle> handle_;
};

// A tools/call request of `size` bytes.
std::string tools_call(std::size_t size) {
  nlohmann::ordered_json call = {{"jsonrpc", "2.0"},
                                 {"id", 7},
                                 {"method", "tools/call"},
                                 {"params", {{"name", "echo"}, {"arguments", {{"text", ""}}}}}};
  const std::size_t frame = call.dump().size();
  call["params"]["arguments"]["text"] = std::string(size > frame ? size - frame : 0, 'q');
  return call.dump();
}

std::optional<long> resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

// The time the process has run on a CPU, all its threads together (the scheduler's own count).
std::optional<double> cpu_ns(pid_t pid) {
  std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
  double ns = 0;
  if (!(schedstat >> ns)) return std::nullopt;
  return ns;
}

void BM_AdapterToolsCallRoundTrip(benchmark::State& state) {
  AdapterFixture board;
  if (!board.running()) {
    state.SkipWithError("listener did not start");
    return;
  }
  auto adapter = board.start_adapter();
  const std::string request = tools_call(1024);
  // The first request connects and runs the handshake.
  if (!adapter->write_line(request) || adapter->read_line() != request) {
    state.SkipWithError("the adapter did not answer");
    return;
  }
  if (auto rss = resident_kib(adapter->pid())) {
    state.counters["idle_rss_kib"] = static_cast<double>(*rss);
  }
  const auto cpu_before = cpu_ns(adapter->pid());
  for (auto _ : state) {
    if (!adapter->write_line(request) || !adapter->read_line()) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  // What the adapter itself spends on a round trip, however busy the machine is.
  const auto cpu_after = cpu_ns(adapter->pid());
  if (cpu_before && cpu_after && state.iterations() > 0) {
    state.counters["adapter_cpu_ns"] =
        (*cpu_after - *cpu_before) / static_cast<double>(state.iterations());
  }
}
BENCHMARK(BM_AdapterToolsCallRoundTrip)->UseRealTime()->Repetitions(7)->DisplayAggregatesOnly(true);

// The adapter's own work on a 1 KiB request and its answer, without the system calls: reading
// the line, the request frame's proof and encoding, the answer frame's decoding and check, and
// the answer line.
void BM_AdapterLineAndFrameWork(benchmark::State& state) {
  const std::string request = tools_call(1024);
  Bytes32 key{};
  FrameProver prover(key);
  AuthenticatedFrame answer;
  answer.kind = FrameKind::Response;
  answer.route_id = kBenchRoute;
  answer.payload.assign(request.begin(), request.end());
  answer.proof = frame_proof(key, FrameDirection::client_to_adapter, answer);
  const std::vector<std::uint8_t> answer_body = encode_authenticated_frame(answer);
  for (auto _ : state) {
    auto read = client::read_mcp_line(request, false);
    auto& message = std::get<client::OutgoingMessage>(read);
    AuthenticatedFrame frame;
    frame.route_id = kBenchRoute;
    frame.payload.assign(message.text.begin(), message.text.end());
    frame.proof = prover.prove(FrameDirection::adapter_to_client, frame);
    auto encoded = encode_authenticated_frame(frame);
    benchmark::DoNotOptimize(encoded);
    auto decoded = decode_authenticated_frame(answer_body);
    auto checked = check_answer_frame(*decoded, prover, 0);
    benchmark::DoNotOptimize(checked);
    const std::string_view body(reinterpret_cast<const char*>(decoded->payload.data()),
                                decoded->payload.size());
    auto line = client::response_line(body, message.target);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_AdapterLineAndFrameWork);

void BM_SwitchboardClientToolsCallRoundTrip(benchmark::State& state) {
  AdapterFixture board;
  if (!board.running()) {
    state.SkipWithError("listener did not start");
    return;
  }
  auto client = testing::AdapterClient::connect(board.socket_path());
  if (!client || !client->handshake(board.key())) {
    state.SkipWithError("handshake failed");
    return;
  }
  const std::string request = tools_call(1024);
  for (auto _ : state) {
    if (!client->request(request, kBenchRoute, testing::AdapterClient::kNoTimeLimit)) {
      state.SkipWithError("request failed");
      break;
    }
  }
}
BENCHMARK(BM_SwitchboardClientToolsCallRoundTrip)
    ->UseRealTime()
    ->Repetitions(7)
    ->DisplayAggregatesOnly(true);

void BM_AdapterExecToFirstInitializeAnswer(benchmark::State& state) {
  AdapterFixture board;
  if (!board.running()) {
    state.SkipWithError("listener did not start");
    return;
  }
  const std::string initialize =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"bench","version":"1.0"}}})";
  for (auto _ : state) {
    auto adapter = board.start_adapter();
    if (!adapter->write_line(initialize) || !adapter->read_line()) {
      state.SkipWithError("no answer");
      break;
    }
    state.PauseTiming();
    adapter->close_stdin();
    adapter->wait();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AdapterExecToFirstInitializeAnswer)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->DisplayAggregatesOnly(true);

}  // namespace
}  // namespace velmor::ipc

// The cost the bridge's forwarding adds to one MCP post: forward_bridge_request of a 1 KiB
// `tools/list` answered 200 by a loopback stand-in of the service, against the same POST (same
// URL, headers and body, signed once up front) sent with send_async on the same client. The
// difference is the proof signing, the header building, the reply's decoding and the session
// upkeep of each call.

#include <benchmark/benchmark.h>

#include <string>

#include "velmor/core/async/runtime.hpp"
#include "velmor/core/bridge/forward_bridge_request.hpp"
#include "velmor/testing/service_stand_in.hpp"
#include "velmor/testing/temp_home.hpp"
#include "velmor/testing/test_session.hpp"

namespace {

using velmor::testing::StandInReply;

// A `tools/list` request padded to 1 KiB.
std::string tools_list_payload() {
  std::string payload = R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":")";
  const std::string tail = "\"}}";
  // The prefix is 66 bytes and the tail 3, so 955 filler bytes bring the total to exactly 1024.
  payload.append(1024 - payload.size() - tail.size(), 'c');
  return payload + tail;
}

// What both benchmarks share. Members are built in declaration order before the constructor body
// runs, so the service already has its URL when the credentials are made, and the temporary home
// is created first and removed last.
struct ForwardSetting {
  ForwardSetting() {
    auto stored = identity.credentials(service.url());
    session = std::move(velmor::bridge_session_from_stored(stored)).value();
    // A fixed 1024-byte body keeps the reply size the same on every iteration.
    service.set_default("POST", "/mcp",
                        StandInReply::text(200, std::string(1024, 'r'), "application/json"));
  }
  // A view into payload, not a copy, so it is valid only while this object lives.
  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()};
  }

  velmor::testing::TempHome home;
  velmor::testing::ServiceStandIn service;
  velmor::testing::TestSession identity;
  velmor::Runtime runtime;
  velmor::HttpClient client;
  std::shared_ptr<velmor::BridgeSession> session;
  const std::string payload = tools_list_payload();
  const std::string vault = "vlt_0b5c7a4e-9d1f-4a53-8c1e-2f6b8d9e0a11";
  const velmor::OperationId operation_id{0x1a, 0x2b, 0x3c, 0x4d, 0, 0, 0x40, 0, 0x80};
};

// Built on the first call, which both benchmarks make before their timed loop, so setup is not
// measured. Later calls and repetitions reuse the same client, session and service.
ForwardSetting& setting() {
  static ForwardSetting s;
  return s;
}

void BM_ForwardBridgeRequest(benchmark::State& state) {
  auto& s = setting();
  for (auto _ : state) {
    // block_on waits for the reply before the next iteration starts, so calls never overlap and
    // each timing is that of a single forward.
    auto reply = s.runtime.block_on(velmor::forward_bridge_request(
        s.client, s.session, s.bytes(), s.vault, "route_bench", s.operation_id));
    if (!reply) state.SkipWithError("forward failed");
    benchmark::DoNotOptimize(reply);
  }
}
// Wall-clock time is used because much of a round trip is spent waiting, which the calling
// thread's CPU time would leave out.
BENCHMARK(BM_ForwardBridgeRequest)->UseRealTime()->Repetitions(7)->DisplayAggregatesOnly(true);

void BM_SendAsyncSamePost(benchmark::State& state) {
  auto& s = setting();
  const std::string path =
      "/mcp?operation_id=" + velmor::operation_id_text(s.operation_id) + "&vault_id=" + s.vault;
  // Signed once, outside the timed loop, so the cost of the proof stays out of this baseline. The
  // method, path with its query, and body given here are the ones each post below sends.
  auto signed_request =
      std::move(s.runtime.block_on(velmor::sign_with_current_session(
                    s.session->state, "POST", path, velmor::SecretString(s.payload))))
          .value();
  for (auto _ : state) {
    // send_async takes the request by move, so a new one is built on each iteration, and that
    // building is part of the measured time.
    velmor::HttpRequest request;
    request.method = "POST";
    request.url = s.service.url() + path;
    request.add_header("authorization",
                       "Bearer " + std::string(signed_request.access_token.view()));
    request.add_header("X-Velmor-Target-Vault-ID", s.vault);
    for (const auto& [name, value] : signed_request.proof.headers()) {
      request.add_header(std::string(name), value);
    }
    request.add_header("X-Velmor-Client-Correlation-ID", velmor::operation_id_text(s.operation_id));
    request.add_header("content-type", "application/json");
    request.add_header("X-Velmor-MCP-App-ID", "route_bench");
    request.body = velmor::SecretString(s.payload);
    request.connect_timeout = std::chrono::seconds(5);
    request.total_timeout = std::chrono::seconds(30);
    auto reply = s.runtime.block_on(s.client.send_async(std::move(request)));
    // A reply with an error status still counts as a value, so the status needs its own check;
    // otherwise a refused post would be timed as if it had worked.
    if (!reply) {
      state.SkipWithError(reply.error().message().c_str());
    } else if (reply->status != 200) {
      state.SkipWithError(("post answered " + std::to_string(reply->status)).c_str());
    }
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_SendAsyncSamePost)->UseRealTime()->Repetitions(7)->DisplayAggregatesOnly(true);

}  // namespace

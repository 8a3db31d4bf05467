#pragma once
// A signed-in user whose bridge runs in the test process: the fixture of the request layer
// (temporary HOME, in-memory credential store, service stand-in) plus a run time, a bridge
// manager whose listener claims its endpoint in a private folder, and a sink that records the
// page events. The stored sign-in carries a vault passphrase, so it can be activated.

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "request_fixture.hpp"
#include "velmor/app/bridge/bridge_activation.hpp"
#include "velmor/app/bridge/bridge_manager.hpp"
#include "velmor/app/commands/event_sink.hpp"
#include "velmor/core/async/runtime.hpp"
#include "velmor/ipc/switchboard_secret.hpp"
#include "velmor/testing/adapter_client.hpp"

namespace velmor::app {

class RecordingEvents final : public EventSink {
 public:
  void emit(std::string_view name, const nlohmann::json& payload) noexcept override {
    std::lock_guard<std::mutex> held(mutex_);
    events_.emplace_back(std::string(name), payload);
  }
  std::vector<std::pair<std::string, nlohmann::json>> all() const {
    std::lock_guard<std::mutex> held(mutex_);
    return events_;
  }
  std::size_t count(std::string_view name) const {
    std::lock_guard<std::mutex> held(mutex_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e.first == name ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

class BridgeTest : public SignedInTest {
 protected:
  void SetUp() override {
    credentials.vault_passphrase = SecretString("default vault passphrase");
    SignedInTest::SetUp();
    options.listener.endpoint_dir = endpoint_dir.path();
    options.listener.handshake_timeout = std::chrono::milliseconds(2000);
  }

  void TearDown() override {
    if (manager) run(stop_bridge_listener(manager));
    // The listener's connections and the tasks still running end with the run time; only then
    // is the manager dropped.
    runtime.reset();
    manager.reset();
    SignedInTest::TearDown();
  }

  // The manager, made on first use with `options` as they are then.
  const std::shared_ptr<BridgeManager>& bridge() {
    if (!manager) manager = new_bridge_manager(options);
    return manager;
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime->block_on(std::move(task));
  }

  BridgePhaseKind phase() { return run(read_bridge_phase(bridge())); }

  // Starts the listener and expects it to run.
  void start_listener() {
    auto started = run(start_bridge_listener(events, bridge()));
    ASSERT_TRUE(started.ok()) << started.error().message();
  }

  // An adapter connected to the running listener, through the handshake.
  testing::AdapterClient connect_adapter() {
    auto secret = ipc::load_or_create_switchboard_secret();
    EXPECT_TRUE(secret.ok());
    testing::Key32 key{};
    std::copy(secret->key().begin(), secret->key().end(), key.begin());
    auto client = testing::AdapterClient::connect(bridge()->listener->socket_path());
    EXPECT_TRUE(client.has_value());
    EXPECT_TRUE(client->handshake(key));
    return std::move(*client);
  }

  testing::TempDir endpoint_dir;
  BridgeManagerOptions options;
  std::unique_ptr<Runtime> runtime = std::make_unique<Runtime>(RuntimeOptions{2, 512});
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::shared_ptr<BridgeManager> manager;
};

}  // namespace velmor::app

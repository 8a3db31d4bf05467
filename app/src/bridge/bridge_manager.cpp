#include "velmor/app/bridge/bridge_manager.hpp"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "velmor/app/bridge/bridge_activation.hpp"
#include "velmor/app/bridge/bridge_request_handler.hpp"
#include "velmor/core/async/runtime.hpp"

namespace velmor::app {

std::string_view bridge_phase_text(BridgePhaseKind kind) {
  switch (kind) {
    case BridgePhaseKind::ready:
      return "ready";
    case BridgePhaseKind::draining:
      return "draining";
    case BridgePhaseKind::signed_out:
      break;
  }
  return "signed_out";
}

namespace {

HttpClientOptions forwarding_client_options() {
  HttpClientOptions client_options;
  client_options.max_body_bytes = kForwardedReplyLimit;
  return client_options;
}

}  // namespace

BridgeManager::BridgeManager(BridgeManagerOptions options)
    : client(forwarding_client_options()), options_(std::move(options)) {}

asio::awaitable<ipc::IpcReply> BridgeManager::handle(ipc::IpcRequest request) {
  // The transport holds this manager for as long as its listener runs; the request holds it
  // (and its session) until it ends.
  return handle_bridge_request(shared_from_this(), std::move(request));
}

Result<ipc::SwitchboardSecret> BridgeManager::load_switchboard_secret() const {
  if (options_.load_switchboard_secret) return options_.load_switchboard_secret();
  return ipc::load_or_create_switchboard_secret();
}

SwitchboardSecretSource BridgeManager::routing_secret_source() const {
  return [loader = options_.load_switchboard_secret]() -> Result<SecretBytes> {
    auto secret = loader ? loader() : ipc::load_or_create_switchboard_secret();
    if (!secret) return err(std::move(secret).error());
    return SecretBytes(secret->key());
  };
}

std::shared_ptr<BridgeManager> new_bridge_manager(BridgeManagerOptions options) {
  return std::make_shared<BridgeManager>(std::move(options));
}

namespace {

// The text of a start that failed after all attempts: the operating system's code when the
// innermost cause carries one.
std::string listener_failure_text(const ClientError& error) {
  const ClientError* innermost = &error;
  while (innermost->cause() != nullptr) innermost = innermost->cause();
  if (innermost->source() == ErrorSource::io && innermost->code() != 0) {
    return "The local MCP bridge listener could not start (operating system error " +
           std::to_string(innermost->code()) +
           "). Close any older Velmor window and retry the connection.";
  }
  return std::string(kListenerStartFailedText);
}

// The executor the listener is started on: it makes a strand for itself and one for each
// connection, so that sessions run in parallel. A task of the run time runs on a strand of its
// own; the listener gets the run time's executor beneath it.
asio::any_io_executor listener_executor(const asio::any_io_executor& task_executor) {
  using TaskStrand = asio::strand<asio::io_context::executor_type>;
  if (const auto* strand = task_executor.target<TaskStrand>()) return strand->get_inner_executor();
  return task_executor;
}

// Claims the endpoint, trying 8 times 150 ms apart; the secret is wiped when this returns.
asio::awaitable<Result<ipc::SwitchboardHandle>> claim_listener(
    std::shared_ptr<BridgeManager> manager, ipc::SwitchboardSecret secret) {
  const auto executor = co_await asio::this_coro::executor;
  const asio::any_io_executor runs_on = listener_executor(executor);
  for (int attempt = 1;; ++attempt) {
    // The claim makes the socket folder, takes the lock file and binds the socket: file work,
    // done on the blocking pool.
    auto claim = [runs_on, secret = secret.clone(), manager]() mutable {
      return ipc::start_switchboard_listener(runs_on, std::move(secret), manager,
                                             manager->options().listener);
    };
    auto started = co_await run_blocking(std::move(claim));
    if (started || attempt == kListenerStartAttempts) co_return started;
    asio::steady_timer pause(executor, kListenerRetryDelay);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace

asio::awaitable<Status<>> start_bridge_listener(std::shared_ptr<EventSink> events,
                                                std::shared_ptr<BridgeManager> manager) {
  {
    auto held = co_await manager->listener_lock.lock();
    bool running = false;
    if (manager->listener) {
      running = manager->listener->status()->snapshot().running;
      if (!running) manager->listener.reset();  // its shutdown signal fires
    }
    if (!running) {
      // The page's text, with what caused it beneath.
      std::optional<ClientError> failure;
      auto load = [manager] { return manager->load_switchboard_secret(); };
      auto secret = co_await run_blocking(std::move(load));
      if (!secret) {
        failure.emplace(
            std::move(secret).error().context(std::string(kSwitchboardSecretUnavailableText)));
      } else {
        auto started = co_await claim_listener(manager, std::move(*secret));
        if (started) {
          manager->listener.emplace(std::move(*started));
          {
            auto write = co_await manager->last_error_lock.lock();
            manager->last_error.reset();
          }
          events->emit(kBridgeStartedEvent, nullptr);
        } else {
          std::string text = listener_failure_text(started.error());
          failure.emplace(std::move(started).error().context(std::move(text)));
        }
      }
      if (failure) {
        {
          auto write = co_await manager->last_error_lock.lock();
          manager->last_error = failure->message();
        }
        events->emit(kBridgeErrorEvent, failure->message());
        co_return err(std::move(*failure));
      }
    }
  }
  const BridgePhaseKind phase = co_await read_bridge_phase(manager);
  if (phase == BridgePhaseKind::signed_out) {
    // A failed activation leaves the bridge signed out; it is not a failure of the start.
    auto activated = co_await activate_bridge_session(manager, ActivationMode::if_signed_out);
    (void)activated;
  }
  co_return Status<>();
}

asio::awaitable<void> start_bridge_task(std::shared_ptr<EventSink> events,
                                        std::shared_ptr<BridgeManager> manager) {
  auto started = co_await start_bridge_listener(std::move(events), std::move(manager));
  (void)started;
}

asio::awaitable<ipc::ListenerStatusSnapshot> bridge_listener_snapshot(
    std::shared_ptr<BridgeManager> manager) {
  auto held = co_await manager->listener_lock.lock();
  ipc::ListenerStatusSnapshot snapshot;
  if (manager->listener) snapshot = manager->listener->status()->snapshot();
  co_return snapshot;
}

asio::awaitable<void> stop_bridge_listener(std::shared_ptr<BridgeManager> manager) {
  auto held = co_await manager->listener_lock.lock();
  if (manager->listener) {
    manager->listener->stop();
    manager->listener.reset();
  }
}

asio::awaitable<BridgePhaseKind> read_bridge_phase(std::shared_ptr<BridgeManager> manager) {
  auto read = co_await manager->phase_lock.lock_shared();
  co_return manager->phase.kind;
}

}  // namespace velmor::app

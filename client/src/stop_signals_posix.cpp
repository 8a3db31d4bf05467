/*
 * Turns the first SIGTERM or SIGINT into a single on_stop call, run through the given executor.
 */
#include <asio/signal_set.hpp>
#include <csignal>

#include "velmor/client/stop_signals.hpp"

namespace velmor::client {

struct StopSignals::Watch {
  explicit Watch(asio::any_io_executor executor) : signals(executor, SIGTERM, SIGINT) {}
  asio::signal_set signals;
};

StopSignals::StopSignals(asio::any_io_executor executor, std::function<void()> on_stop)
    : watch_(std::make_unique<Watch>(executor)) {
  // Armed once and not again: later signals are still caught by the set but call nothing.
  watch_->signals.async_wait([on_stop = std::move(on_stop)](const asio::error_code& ec, int) {
    if (!ec) on_stop();
  });
}

StopSignals::~StopSignals() {
  asio::error_code ignored;
  // A wait still pending completes with an error, so on_stop is skipped.
  watch_->signals.cancel(ignored);
}

}  // namespace velmor::client

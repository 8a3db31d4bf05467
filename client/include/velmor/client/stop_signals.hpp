#pragma once
// The requests to stop that the adapter ends at once on, with exit code 0: SIGTERM and SIGINT
// on Linux; on Windows, which has neither for a program of the console subsystem, the console's
// control events (Ctrl+C, Ctrl+Break, the console closed, the user logging off, the system
// shutting down).

#include <asio/any_io_executor.hpp>
#include <functional>
#include <memory>

namespace velmor::client {

class StopSignals {
 public:
  // `on_stop` runs on `executor` at the first request, and at most once.
  StopSignals(asio::any_io_executor executor, std::function<void()> on_stop);
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals();

 private:
  struct Watch;
  std::unique_ptr<Watch> watch_;
};

}  // namespace velmor::client

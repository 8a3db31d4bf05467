// The console's control events reach a handler that the system runs on a thread of its own; it
// hands the stop to the executor. After Ctrl+C and Ctrl+Break the process goes on by itself and
// ends through the stop; after the console was closed, the user logged off or the system shuts
// down, the system ends the process as soon as the handler returns, so the handler waits there
// for the exit that the stop brings (the system allows it a few seconds).

#include <winsock2.h>
// After <winsock2.h>, which Asio needs first:
#include <windows.h>

#include <asio/post.hpp>
#include <mutex>

#include "velmor/client/stop_signals.hpp"

namespace velmor::client {

namespace {

struct StopTarget {
  asio::any_io_executor executor;
  std::function<void()> on_stop;
  bool sent = false;
};

// The process's one target; the handler reads it under the lock.
std::mutex& watch_mutex() {
  static std::mutex m;
  return m;
}
StopTarget*& current_watch() {
  static StopTarget* watch = nullptr;
  return watch;
}

BOOL WINAPI on_console_event(DWORD event) {
  {
    std::lock_guard<std::mutex> held(watch_mutex());
    StopTarget* watch = current_watch();
    if (watch == nullptr) return FALSE;  // the system's own handling: the process ends
    if (!watch->sent) {
      watch->sent = true;
      asio::post(watch->executor, watch->on_stop);
    }
  }
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // Returning would end the process before the stop has run; the exit ends this thread.
  ::Sleep(INFINITE);
  return TRUE;
}

}  // namespace

struct StopSignals::Watch {
  StopTarget target;
};

StopSignals::StopSignals(asio::any_io_executor executor, std::function<void()> on_stop)
    : watch_(std::make_unique<Watch>(Watch{{std::move(executor), std::move(on_stop)}})) {
  {
    std::lock_guard<std::mutex> held(watch_mutex());
    current_watch() = &watch_->target;
  }
  // Ctrl+C counts even when the process was started ignoring it (as in a process group of its
  // own), as an ignored SIGINT is caught again on Linux.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

StopSignals::~StopSignals() {
  ::SetConsoleCtrlHandler(on_console_event, FALSE);
  std::lock_guard<std::mutex> held(watch_mutex());
  current_watch() = nullptr;
}

}  // namespace velmor::client

/*
 * Guards the last error text with a mutex and loads the flag and counters one by one, so a
 * snapshot's fields can stem from slightly different moments.
 */
#include "velmor/ipc/listener_status.hpp"

namespace velmor::ipc {

void ListenerStatus::set_last_error(std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  last_error_ = std::move(text);
}

ListenerStatusSnapshot ListenerStatus::snapshot() const {
  ListenerStatusSnapshot out;
  out.running = running.load();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    out.last_error = last_error_;
  }
  out.active_connections = active_connections.load();
  out.inflight_requests = inflight_requests.load();
  return out;
}

}  // namespace velmor::ipc

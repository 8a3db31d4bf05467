#pragma once
// The small status record a running listener shares with its connections and with whoever shows
// it (the bridge manager): whether the accept loop still runs, its latest failure, and how many
// adapters and requests are being served. The flag and counters are atomics; the text has its
// own lock, held only to replace or copy it.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace velmor::ipc {

struct ListenerStatusSnapshot {
  bool running = false;
  std::optional<std::string> last_error;
  std::uint64_t active_connections = 0;
  std::uint64_t inflight_requests = 0;
};

class ListenerStatus {
 public:
  // Created running, with no error and both counters at zero.
  ListenerStatus() = default;

  // The latest failure of the accept loop; kept until the next one, never cleared.
  void set_last_error(std::string text);
  // The four values are read one by one, so they need not belong to one instant.
  ListenerStatusSnapshot snapshot() const;

  std::atomic<bool> running{true};
  std::atomic<std::uint64_t> active_connections{0};
  std::atomic<std::uint64_t> inflight_requests{0};

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> last_error_;
};

}  // namespace velmor::ipc

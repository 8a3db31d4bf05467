#pragma once
// The listener status line that `ipc-serve` and `bridge-serve` print for `status`.

#include <nlohmann/json.hpp>

#include "velmor/ipc/listener_status.hpp"

namespace velmor::harness {

inline nlohmann::json listener_status_json(const ipc::ListenerStatusSnapshot& s) {
  return {{"running", s.running},
          {"last_error", s.last_error ? nlohmann::json(*s.last_error) : nlohmann::json(nullptr)},
          {"active_connections", s.active_connections},
          {"inflight_requests", s.inflight_requests}};
}

}  // namespace velmor::harness

#pragma once
// Where the native side sends page events ("bridge:started", "bridge:error", ...). The shell
// connects it to every window of the application; a sink that cannot deliver an event drops it,
// because no sender may fail over a page that is not listening. A payload keeps its members in
// the order the sender gave them: an event's record has a declared order.

#include <nlohmann/json.hpp>
#include <string_view>

namespace velmor::app {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view name, const nlohmann::ordered_json& payload) noexcept = 0;
};

// Drops every event: for processes without a page.
class NullEventSink final : public EventSink {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) noexcept override {}
};

}  // namespace velmor::app

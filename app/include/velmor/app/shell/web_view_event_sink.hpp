#pragma once
// The page-event sink of the program: every event goes to every web view of the program as a
// call of `window.__VELMOR_IPC__.emit(name, payload)`. It may be called from any thread; the
// call itself runs on the main thread. A view that is loading, or a page that does not listen
// yet, misses the event, and a failing call is ignored: events are notices, never answers.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "velmor/app/commands/event_sink.hpp"
#include "velmor/platform/app_window.hpp"
#include "velmor/platform/desktop.hpp"

namespace velmor::app {

// The script that delivers one event, or none when the name or the payload cannot be written
// (text that is not UTF-8).
std::optional<std::string> page_event_script(std::string_view name,
                                             const nlohmann::ordered_json& payload);

class WebViewEventSink final : public EventSink {
 public:
  explicit WebViewEventSink(platform::Desktop& desktop);
  ~WebViewEventSink() override;

  // On the main thread; the window must outlive the sink or be removed first.
  void add_view(platform::AppWindow& window);
  void remove_view(platform::AppWindow& window);

  void emit(std::string_view name, const nlohmann::ordered_json& payload) noexcept override;

 private:
  struct Views;
  platform::Desktop& desktop_;
  std::shared_ptr<Views> views_;
};

}  // namespace velmor::app

#include "velmor/app/shell/web_view_event_sink.hpp"

#include <algorithm>
#include <vector>

namespace velmor::app {

struct WebViewEventSink::Views {
  std::vector<platform::AppWindow*> windows;  // touched on the main thread only
};

std::optional<std::string> page_event_script(std::string_view name,
                                             const nlohmann::ordered_json& payload) {
  try {
    // JSON text is a JavaScript expression; strict dumping refuses what is not UTF-8.
    const std::string name_text = nlohmann::json(std::string(name)).dump();
    const std::string payload_text = payload.dump();
    return "const ipc = window.__VELMOR_IPC__;\nif (ipc) ipc.emit(" + name_text + ", " +
           payload_text + ");\nreturn null;";
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

WebViewEventSink::WebViewEventSink(platform::Desktop& desktop)
    : desktop_(desktop), views_(std::make_shared<Views>()) {}

WebViewEventSink::~WebViewEventSink() {
  views_->windows.clear();
}

void WebViewEventSink::add_view(platform::AppWindow& window) {
  views_->windows.push_back(&window);
}

void WebViewEventSink::remove_view(platform::AppWindow& window) {
  auto& windows = views_->windows;
  windows.erase(std::remove(windows.begin(), windows.end(), &window), windows.end());
}

void WebViewEventSink::emit(std::string_view name, const nlohmann::ordered_json& payload) noexcept {
  try {
    auto script = page_event_script(name, payload);
    if (!script) return;
    desktop_.post([views = views_, script = std::move(*script)] {
      for (auto* window : views->windows) window->run_script(script, [](Result<std::string>) {});
    });
  } catch (...) {
    // An event that cannot be queued is lost, as one sent before the page listens.
  }
}

}  // namespace velmor::app

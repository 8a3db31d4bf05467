/*
 * Carries window geometry from one run to the next. Saved states are read at construction, applied
 * when a window is registered, updated in memory as its geometry changes, and written back after a
 * delay or at once by save_now. States are keyed by window label, and both save paths write the
 * whole map to the same file.
 */
#include "velmor/app/shell/window_state_keeper.hpp"

#include <cstdio>

namespace velmor::app {

WindowStateKeeper::WindowStateKeeper(platform::Desktop& desktop, std::filesystem::path file,
                                     std::chrono::milliseconds debounce)
    : desktop_(desktop),
      file_(std::move(file)),
      debounce_(debounce),
      states_(platform::read_window_states(file_)) {}

// The handler and windows_ refer to the window without owning it, so it and this keeper must
// outlive later events and saves.
void WindowStateKeeper::restore_and_track(platform::AppWindow& window) {
  if (auto it = states_.find(window.label()); it != states_.end()) {
    platform::apply_window_state(window, it->second);
  }
  windows_.push_back(&window);
  window.add_event_handler([this, &window](platform::WindowEvent event) {
    if (event == platform::WindowEvent::geometry_changed) changed(window);
    return false;
  });
}

void WindowStateKeeper::changed(platform::AppWindow& window) {
  // A window that was never shown has nothing of its own to record yet.
  const auto now = window.geometry();
  if (!now.visible) return;
  platform::record_window_geometry(states_[window.label()], now);
  // states_ already holds the new geometry here, so save_now can drop this timer and still write
  // the change.
  pending_save_ = desktop_.start_timer(debounce_, [this] {
    pending_save_.reset();
    if (auto written = platform::write_window_states(file_, states_); !written) {
      std::fprintf(stderr, "window state not saved: %s\n", written.error().message().c_str());
    }
  });
}

void WindowStateKeeper::save_now() {
  pending_save_.reset();
  for (auto* window : windows_) {
    const auto now = window->geometry();
    if (now.visible) {
      platform::record_window_geometry(states_[window->label()], now);
    } else if (auto it = states_.find(window->label()); it != states_.end()) {
      // A hidden window keeps its last recorded geometry and only loses the visible flag; without
      // an entry, none is made.
      it->second.visible = false;
    }
  }
  if (auto written = platform::write_window_states(file_, states_); !written) {
    std::fprintf(stderr, "window state not saved: %s\n", written.error().message().c_str());
  }
}

}  // namespace velmor::app

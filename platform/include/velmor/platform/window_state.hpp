#pragma once
// The saved state of the program's windows, ".window-state.json" in the configuration folder:
// one JSON object whose member names are window labels and whose values hold, in this order,
// `width`, `height` (inner size, physical pixels), `x`, `y` (outer position), `prev_x`, `prev_y`,
// `maximized`, `visible`, `decorated`, `fullscreen`.
//
// Size and position are taken only from a window that is neither maximized nor minimized, so
// such a window keeps its last normal geometry, and a size only when both dimensions are
// non-zero. Visibility is written but never applied.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"
#include "velmor/platform/app_window.hpp"

namespace velmor::platform {

struct WindowStateRecord {
  std::uint32_t width = 0, height = 0;
  std::int32_t x = 0, y = 0;
  std::int32_t prev_x = 0, prev_y = 0;
  bool maximized = false, visible = false, decorated = false, fullscreen = false;

  bool operator==(const WindowStateRecord&) const = default;
};

using WindowStates = std::map<std::string, WindowStateRecord>;

// The records of a file. A missing file, or one that is not such an object, gives none: a
// damaged file must not keep the program from starting. Members of a wrong type are skipped.
WindowStates read_window_states(const std::filesystem::path& file);
std::string serialize_window_states(const WindowStates& states);
// Written atomically (owner-only), the folder made when missing.
Status<> write_window_states(const std::filesystem::path& file, const WindowStates& states);

// Folds what a window is now into its record, by the rules above.
void record_window_geometry(WindowStateRecord& record, const WindowGeometry& now);

// A window's outer rectangle moved and shrunk, as little as it takes, to lie within `area`:
// the size at most the area's, the place such that the whole window is inside (logical pixels).
ScreenArea fit_within(ScreenArea window, const ScreenArea& area);

// Applies a saved record to a window that is not shown yet: size (physical pixels turned into
// logical ones with the window's scale), position where positions are supported, maximized,
// decorations and fullscreen. Never its visibility. Size and place are first fitted into the
// work area of the monitor at the saved place, so that a record from a larger screen (or a
// damaged one) never gives a window beyond the screen.
void apply_window_state(AppWindow& window, const WindowStateRecord& record);

}  // namespace velmor::platform

/*
 * Carries windows' sizes, positions and flags from one run to the next in a JSON file keyed by
 * window label. Live geometry is folded into a record, the records are serialized and written
 * through a temporary file, and a record read back is fitted to the screen before it is applied to
 * a window. Lengths are stored multiplied by the window's scale and divided by the current scale
 * when applied. Reading is lenient: an unusable file gives no records, and an unusable member
 * keeps its default.
 */
#include "velmor/platform/window_state.hpp"

#include <algorithm>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "velmor/base/text_bytes.hpp"
#include "velmor/platform/profile_dir.hpp"
#include "velmor/platform/temp_file.hpp"

namespace velmor::platform {
namespace {

template <class T>
void read_member(const nlohmann::json& object, const char* name, T& out) {
  auto it = object.find(name);
  if (it == object.end()) return;
  if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) out = it->template get<bool>();
  } else {
    // The parser keeps non-negative integers as unsigned and negative ones as signed, so each kind
    // is range-checked in its own 64-bit type. For a 32-bit unsigned member, both -1 and
    // 4294967296 are refused and the default stands; so is 800.0, which is not an integer.
    if (!it->is_number_integer()) return;
    if (it->is_number_unsigned()) {
      const auto v = it->template get<std::uint64_t>();
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) out = static_cast<T>(v);
    } else {
      const auto v = it->template get<std::int64_t>();
      if (v >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
          v <= static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        out = static_cast<T>(v);
      }
    }
  }
}

}  // namespace

WindowStates read_window_states(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  // The false turns exceptions off: malformed text gives a discarded value, which fails the object
  // test below.
  const auto json = nlohmann::json::parse(text.str(), nullptr, false);
  if (!json.is_object()) return {};
  WindowStates states;
  for (const auto& [label, value] : json.items()) {
    if (!value.is_object()) continue;
    WindowStateRecord r;
    read_member(value, "width", r.width);
    read_member(value, "height", r.height);
    read_member(value, "x", r.x);
    read_member(value, "y", r.y);
    read_member(value, "prev_x", r.prev_x);
    read_member(value, "prev_y", r.prev_y);
    read_member(value, "maximized", r.maximized);
    read_member(value, "visible", r.visible);
    read_member(value, "decorated", r.decorated);
    read_member(value, "fullscreen", r.fullscreen);
    states.emplace(label, r);
  }
  return states;
}

std::string serialize_window_states(const WindowStates& states) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [label, r] : states) {
    nlohmann::ordered_json w;
    w["width"] = r.width;
    w["height"] = r.height;
    w["x"] = r.x;
    w["y"] = r.y;
    w["prev_x"] = r.prev_x;
    w["prev_y"] = r.prev_y;
    w["maximized"] = r.maximized;
    w["visible"] = r.visible;
    w["decorated"] = r.decorated;
    w["fullscreen"] = r.fullscreen;
    out[label] = std::move(w);
  }
  return out.dump();
}

Status<> write_window_states(const std::filesystem::path& file, const WindowStates& states) {
  const std::string text = serialize_window_states(states);
  if (auto e = create_private_dirs(file.parent_path())) {
    return err(ClientError::io("create the window-state folder", e));
  }
  // Each step runs only if the one before succeeded, so the target's name is not taken until the
  // text has been written and synced.
  auto temp = TempFile::create_in(file.parent_path());
  if (!temp) return err(ClientError::io("create the window-state file", temp.error()));
  std::error_code e = temp->write_all(text_bytes(text));
  if (!e) e = temp->sync();
  if (!e) e = temp->persist(file);
  if (e) return err(ClientError::io("write the window-state file", e));
  return {};
}

void record_window_geometry(WindowStateRecord& record, const WindowGeometry& now) {
  record.maximized = now.maximized;
  record.fullscreen = now.fullscreen;
  record.decorated = now.decorated;
  record.visible = now.visible;
  // The flags above are still recorded, but the size and position stay those of the last normal
  // state, which is what the window should return to.
  if (now.maximized || now.minimized) return;
  // A scale of zero or less counts as 1. At scale 2, a width of 800 is stored as 1600.
  const auto scale = static_cast<std::int64_t>(now.scale > 0 ? now.scale : 1);
  if (now.width > 0 && now.height > 0) {
    record.width = static_cast<std::uint32_t>(now.width * scale);
    record.height = static_cast<std::uint32_t>(now.height * scale);
  }
  const auto x = static_cast<std::int32_t>(now.x * scale);
  const auto y = static_cast<std::int32_t>(now.y * scale);
  // Repeated calls without a move must not overwrite the previous position with the current one.
  if (x != record.x || y != record.y) {
    record.prev_x = record.x;
    record.prev_y = record.y;
    record.x = x;
    record.y = y;
  }
}

ScreenArea fit_within(ScreenArea window, const ScreenArea& area) {
  // The size is settled first because the position's limits depend on it: in an area from 0 to
  // 1920, a window 800 wide at x 1800 moves to 1120. The inner std::max calls keep each upper
  // bound from falling below the lower one, which std::clamp requires.
  window.width = std::clamp(window.width, 1, std::max(1, area.width));
  window.height = std::clamp(window.height, 1, std::max(1, area.height));
  window.x = std::clamp(window.x, area.x, area.x + std::max(0, area.width - window.width));
  window.y = std::clamp(window.y, area.y, area.y + std::max(0, area.height - window.height));
  return window;
}

void apply_window_state(AppWindow& window, const WindowStateRecord& record) {
  const auto now = window.geometry();
  const auto scale = static_cast<std::int64_t>(std::max(1, now.scale));
  // In 64 bits: a record's values may lie far outside what a window can have.
  const bool has_size = record.width > 0 && record.height > 0;
  // A record without a size borrows the current one for the fitting only; the window is then not
  // resized.
  const std::int64_t width = has_size ? record.width / scale : now.width;
  const std::int64_t height = has_size ? record.height / scale : now.height;
  const std::int64_t x = record.x / scale, y = record.y / scale;
  auto to_int = [](std::int64_t v) {
    // At half of int's range, the sum of two such values still fits in an int.
    return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min() / 2,
                                                     std::numeric_limits<int>::max() / 2));
  };
  ScreenArea placed{to_int(x), to_int(y), to_int(width), to_int(height)};
  if (auto area = window.work_area_at(placed.x, placed.y)) placed = fit_within(placed, *area);
  if (has_size) window.resize(placed.width, placed.height);
  if (window.positions_supported()) window.move(placed.x, placed.y);
  window.set_decorated(record.decorated);
  // These come after the normal size and position, and are only ever switched on here.
  if (record.maximized) window.set_maximized(true);
  if (record.fullscreen) window.set_fullscreen(true);
}

}  // namespace velmor::platform

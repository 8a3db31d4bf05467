#pragma once
// The depth to which JSON from outside is read. Records, token claims and service replies are a
// few levels deep; a deeper document is refused before anything of it is built, so that copying
// a value or writing it out again (both recursive) never runs on a depth someone else chose.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace velmor {

// The most arrays and objects inside each other that any JSON reader of the program takes.
inline constexpr std::size_t kMaxJsonDepth = 256;

// The general parser's reading of untrusted text (white space around the value allowed, a member
// given twice keeps its last value), limited to kMaxJsonDepth: a deeper text reads as a discarded
// value, as a text that is not JSON does, and `too_deep` (when given) tells the two apart. The
// parser keeps its nesting on the heap and builds nothing past the limit, so no step recurses on
// the depth of the input.
template <class Json = nlohmann::json>
Json parse_json_within_depth(std::string_view text, bool* too_deep = nullptr) {
  bool deep = false;
  const typename Json::parser_callback_t limit =
      [&deep](int depth, nlohmann::json::parse_event_t event, Json&) {
        if (deep) return false;
        const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                           event == nlohmann::json::parse_event_t::array_start;
        // `depth` counts the arrays and objects around the one that opens.
        if (opens && static_cast<std::size_t>(depth) >= kMaxJsonDepth) deep = true;
        return !deep;
      };
  Json value = Json::parse(text, limit, /*allow_exceptions=*/false);
  if (too_deep != nullptr) *too_deep = deep;
  if (deep) return Json(Json::value_t::discarded);
  return value;
}

}  // namespace velmor

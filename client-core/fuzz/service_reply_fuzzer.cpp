// Feeds untrusted reply bodies to the readers of the service's JSON: the depth-limited general
// reader (both member orders), whose value is written out and copied again as the page commands
// do, and the classification of a forwarded request's error reply.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "velmor/base/json_depth.hpp"
#include "velmor/core/bridge/classify_service_error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto plain = velmor::parse_json_within_depth(body);
  if (!plain.is_discarded()) {
    const nlohmann::json copy = plain;
    const auto text = copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // What was read within the depth reads back within it, as the same value.
    if (velmor::parse_json_within_depth(text) != plain) __builtin_trap();
  }
  const auto ordered = velmor::parse_json_within_depth<nlohmann::ordered_json>(body);
  if (ordered.is_discarded() != plain.is_discarded()) __builtin_trap();
  if (!ordered.is_discarded()) {
    (void)ordered.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  (void)velmor::classify_service_error(500, body);
  return 0;
}

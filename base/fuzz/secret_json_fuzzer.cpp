// Feeds untrusted bytes to the secret JSON reader (the one that reads tokens and records into
// wiped memory) and to the strict reader: both must agree on what they accept and on its value,
// apart from the secret reader's nesting bound.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "velmor/base/strict_json.hpp"

namespace {

// Deeper than the secret reader's bound of 256 nested containers.
bool nests_deeper_than_256(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest > 256;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto secret = velmor::parse_strict_secret_json(text, "fuzz");
  auto strict = velmor::parse_strict_json(text, "fuzz");
  if (secret.ok() != strict.ok()) {
    if (!secret.ok() && nests_deeper_than_256(text)) return 0;
    __builtin_trap();
  }
  if (!secret.ok()) return 0;
  const auto written = secret->dump();
  const auto as_general = nlohmann::json::parse(written.begin(), written.end(), nullptr, false);
  if (as_general.is_discarded() || as_general != *strict) __builtin_trap();
  return 0;
}

// Feeds untrusted bytes to the strict JSON reader. A document it accepts must be one the general
// reader accepts with the same value, and must read back unchanged after writing it out.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "velmor/base/strict_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = velmor::parse_strict_json(text, "fuzz");
  if (!value) return 0;
  const auto general = nlohmann::json::parse(text, nullptr, false);
  if (general.is_discarded() || general != *value) __builtin_trap();
  auto again = velmor::parse_strict_json(value->dump(), "fuzz");
  if (!again || *again != *value) __builtin_trap();
  return 0;
}

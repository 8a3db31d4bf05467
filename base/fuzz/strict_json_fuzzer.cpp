// Feeds untrusted text to both strict JSON readers. The general reader and the wiped-memory
// reader must agree: the same texts accepted, and the same value read from each.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "velmor/base/strict_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto plain = velmor::parse_strict_json(text, "fuzz");
  auto secret = velmor::parse_strict_secret_json(text, "fuzz");
  if (plain.ok() != secret.ok()) __builtin_trap();
  if (!plain) return 0;

  // Written out again, each value reads back as the other reader's value.
  const auto secret_text = secret->dump();
  auto from_secret = nlohmann::json::parse(secret_text.begin(), secret_text.end());
  if (from_secret != *plain) __builtin_trap();
  auto again = velmor::parse_strict_json(plain->dump(), "fuzz again");
  if (!again || *again != *plain) __builtin_trap();
  return 0;
}

// Feeds untrusted text to both strict JSON readers and the depth-limited general one. What the
// wiped-memory reader accepts, the strict general reader accepts too, and what that accepts the
// depth-limited reader does, each with the same value.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "velmor/base/json_depth.hpp"
#include "velmor/base/strict_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto plain = velmor::parse_strict_json(text, "fuzz");
  auto secret = velmor::parse_strict_secret_json(text, "fuzz");
  // The depth-limited general reader reads whatever the strict reader reads, as the same value.
  const auto general = velmor::parse_json_within_depth(text);
  if (plain.ok() && (general.is_discarded() || general != *plain)) __builtin_trap();
  // The wiped-memory reader is never more lenient than the general one. (It refuses a number
  // whose exponent underflows to zero, which the general reader reads as 0.)
  if (secret.ok() && !plain.ok()) __builtin_trap();
  if (!secret) return 0;

  // Written out again, each value reads back as the other reader's value.
  const auto secret_text = secret->dump();
  auto from_secret = nlohmann::json::parse(secret_text.begin(), secret_text.end());
  if (from_secret != *plain) __builtin_trap();
  auto again = velmor::parse_strict_json(plain->dump(), "fuzz again");
  if (!again || *again != *plain) __builtin_trap();
  return 0;
}

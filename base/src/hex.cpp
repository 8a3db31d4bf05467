/*
 * Converts bytes to lower-case hex and back, refusing text that is not wholly hex digits.
 */
#include "velmor/base/hex.hpp"

#include <sodium.h>

namespace velmor {

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  // Two digits a byte plus the terminator the codec writes: 3 bytes need 7 characters, and
  // pop_back leaves 6.
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  out.pop_back();
  return out;
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end) != 0 ||
      end != text.data() + text.size() || len != out.size()) {
    return std::nullopt;
  }
  return out;
}

}  // namespace velmor

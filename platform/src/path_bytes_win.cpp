/*
 * Encodes a path's UTF-16 units as UTF-8 in one pass, joining surrogate pairs first. An unpaired
 * surrogate is written as three bytes rather than refused, so the result is not always valid
 * UTF-8.
 */
#include <cstdint>

#include "velmor/platform/path_bytes.hpp"

namespace velmor::platform {

std::string path_bytes(const std::filesystem::path& path) {
  const std::wstring& units = path.native();
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t c = static_cast<std::uint16_t>(units[i]);
    // A high surrogate followed by a low one is one code point; either one alone stays itself.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size()) {
      const std::uint32_t next = static_cast<std::uint16_t>(units[i + 1]);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
        // The low half is used up here; otherwise the next round would encode it again.
        ++i;
      }
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      // 0x1F600 becomes F0 9F 98 80.
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace velmor::platform

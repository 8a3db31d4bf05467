#include "velmor/base/unicode_whitespace.hpp"

#include <cstdint>

namespace velmor {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the UTF-8 sequence starting with `lead` (0 for a byte that cannot start one).
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

// Decodes the sequence of `len` bytes at `p`; none (U+FFFFFFFF) when malformed.
char32_t decode(const unsigned char* p, std::size_t len) {
  constexpr char32_t kBad = 0xFFFFFFFF;
  if (len == 1) return p[0];
  char32_t c = p[0] & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return kBad;
    c = (c << 6) | (p[i] & 0x3F);
  }
  return c;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    const std::size_t len = sequence_length(bytes[begin]);
    if (len == 0 || begin + len > end || !is_white_space(decode(bytes + begin, len))) break;
    begin += len;
  }
  while (end > begin) {
    // Step back over continuation bytes to the lead byte of the last sequence.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (bytes[start] & 0xC0) == 0x80) --start;
    const std::size_t len = sequence_length(bytes[start]);
    if (len == 0 || start + len != end || !is_white_space(decode(bytes + start, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace velmor

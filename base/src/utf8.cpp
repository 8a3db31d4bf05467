#include "velmor/base/utf8.hpp"

#include <cstdint>

namespace velmor {

Utf8Sequence utf8_sequence_at(std::string_view text, std::size_t at) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  const std::uint8_t b = s[at];
  if (b < 0x80) return {1, true};
  std::size_t len = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;  // overlong
    if (b == 0xED) hi = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;  // overlong
    if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {1, false};
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (at + k >= n) return {k, false};
    const std::uint8_t c = s[at + k];
    const bool fits = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!fits) return {k, false};
  }
  return {len, true};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Sequence seq = utf8_sequence_at(text, i);
    if (!seq.valid) return false;
    i += seq.length;
  }
  return true;
}

namespace {

template <class Out>
void append_replacing(std::string_view text, Out& out) {
  std::size_t run = 0;  // start of the valid run not yet copied
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Sequence seq = utf8_sequence_at(text, i);
    if (!seq.valid) {
      out.append(text.substr(run, i - run));
      out.append("\xEF\xBF\xBD");
      run = i + seq.length;
    }
    i += seq.length;
  }
  out.append(text.substr(run));
}

}  // namespace

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_replacing(text, out);
  return out;
}

void append_valid_utf8(std::string_view text, SecretString& out) {
  append_replacing(text, out);
}

}  // namespace velmor

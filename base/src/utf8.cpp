/*
 * Validates, repairs, counts, decodes and encodes UTF-8. Validation, repair and decoding all walk
 * the text through one scanner, which reports the length of the sequence at an offset and whether
 * it is well formed, so they agree on what is malformed. Counting looks at single bytes and does
 * not validate, and encoding works from a code point alone.
 */
#include "velmor/base/utf8.hpp"

#include <cstdint>

namespace velmor {

// Needs at < text.size(), since the first byte is read unchecked. For a malformed sequence the
// length covers just the bytes that fitted before the break, and is at least 1, so a scan makes
// progress. E2 82 41 gives {2, false}, and the next scan starts at 41, keeping that letter.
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

// Copies valid runs whole and puts one U+FFFD in place of each malformed piece. For 61 E2 82 7A
// the break is found at i = 1 with length 2: 61 is copied, EF BF BD added, run becomes 3, and the
// final append copies 7A.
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
  // Exact for valid input; repair can need more, as a lone FF grows to three bytes.
  out.reserve(text.size());
  append_replacing(text, out);
  return out;
}

void append_valid_utf8(std::string_view text, SecretString& out) {
  append_replacing(text, out);
}

std::size_t count_scalar_values(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    // Every scalar value has exactly one byte that is not a continuation byte (10xxxxxx).
    if ((static_cast<unsigned char>(c) & 0xC0u) != 0x80u) ++count;
  }
  return count;
}

std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  // An upper bound, because each code point takes at least one byte.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Sequence seq = utf8_sequence_at(text, i);
    if (!seq.valid) return std::nullopt;
    const auto lead = static_cast<std::uint8_t>(text[i]);
    // The lead byte's payload bits: 7, 5, 4 or 3 of them by the sequence's length.
    char32_t code_point = seq.length == 1 ? lead : lead & (0x7Fu >> seq.length);
    // For E2 82 AC the lead leaves 2, then 0x82, then 0x20AC.
    for (std::size_t k = 1; k < seq.length; ++k) {
      code_point = (code_point << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3Fu);
    }
    out.push_back(code_point);
    i += seq.length;
  }
  return out;
}

// Expects a Unicode scalar value; surrogates and values above 0x10FFFF are not rejected here.
void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

}  // namespace velmor

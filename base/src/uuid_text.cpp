/*
 * Accepts a UUID as 32 bare hex digits or as the 36-character hyphenated form, which may stand in
 * braces or after a lowercase urn:uuid: prefix. Letter case of the digits is free, and version and
 * variant are not examined.
 */
#include "velmor/base/uuid_text.hpp"

#include <algorithm>

namespace velmor {
namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool is_uuid_text(std::string_view text) {
  if (text.size() == 32) return std::all_of(text.begin(), text.end(), is_hex_digit);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  } else if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") {
    text.remove_prefix(9);
  }
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

}  // namespace velmor

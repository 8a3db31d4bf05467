/*
 * Writes JSON text directly into a SecretString, so that no plain buffer holds a copy of the
 * values. secret_json_object builds a flat object of string members, in the order given, and
 * passes each name and value through append_json_string for quoting.
 */
#include "velmor/base/json_string.hpp"

#include "velmor/base/utf8.hpp"

namespace velmor {

void append_json_string(SecretString& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          if (c < 0x20) {
            out.append("\\u00");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const Utf8Sequence seq = utf8_sequence_at(text, i);
    if (seq.valid) {
      out.append(text.substr(i, seq.length));
    } else {
      // U+FFFD in UTF-8 stands in for an ill-formed sequence, which keeps the output valid.
      out.append("\xEF\xBF\xBD");
    }
    // At least one byte even for an ill-formed sequence, so the loop always advances.
    i += seq.length;
  }
  out.push_back('"');
}

SecretString secret_json_object(
    std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  SecretString out("{");
  for (const auto& [key, value] : members) {
    // Longer than the opening brace means that a member is already written.
    if (out.size() > 1) out.push_back(',');
    append_json_string(out, key);
    out.push_back(':');
    append_json_string(out, value);
  }
  out.push_back('}');
  return out;
}

}  // namespace velmor

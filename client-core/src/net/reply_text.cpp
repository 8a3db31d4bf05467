/*
 * Picks the encoding of a reply body from its content type and returns the body as text. Decoding
 * works down a chain of fallbacks, from the declared charset to plain UTF-8 to the untouched
 * bytes, so a wrong label does not lose the reply.
 */
#include "velmor/core/net/reply_text.hpp"

#include <utility>

#include "charset_converter.hpp"
#include "velmor/base/text_case.hpp"
#include "velmor/base/utf8.hpp"

namespace velmor {
namespace {

// Strips the optional white space around a header parameter.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool names_utf8(std::string_view charset) {
  const std::string lowered = ascii_lowercase(charset);
  return lowered == "utf-8" || lowered == "utf8";
}

}  // namespace

std::optional<std::string> content_type_charset(std::string_view content_type) {
  std::size_t start = content_type.find(';');
  while (start != std::string_view::npos) {
    std::string_view rest = content_type.substr(start + 1);
    const std::size_t end = rest.find(';');
    std::string_view param = trim_ows(rest.substr(0, end));
    // Here end counts from rest, which begins one past start, hence the extra 1. This must happen
    // before the continue lines, or the same parameter would be scanned forever.
    start = end == std::string_view::npos ? end : start + 1 + end;
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (ascii_lowercase(trim_ows(param.substr(0, eq))) != "charset") continue;
    std::string_view value = trim_ows(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // The first charset wins. An empty value comes back as an empty string, which
    // decode_reply_text treats like a missing one.
    return std::string(value);
  }
  return std::nullopt;
}

SecretString decode_reply_text(std::optional<std::string_view> content_type,
                               std::string_view body) {
  std::optional<std::string> charset;
  if (content_type) charset = content_type_charset(*content_type);
  if (!charset || charset->empty() || names_utf8(*charset)) {
    if (is_valid_utf8(body)) return SecretString(body);
    // Bytes that failed the check still go through the converter, now under an explicit name.
    charset = "UTF-8";
  }
  if (auto named = convert_to_utf8(*charset, body)) return std::move(*named);
  if (is_valid_utf8(body)) return SecretString(body);
  auto utf8 = convert_to_utf8("UTF-8", body);
  if (!utf8) return SecretString(body);  // no converter at all: pass it on as it came
  return std::move(*utf8);
}

}  // namespace velmor

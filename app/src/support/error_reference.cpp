#include "velmor/app/support/error_reference.hpp"

#include "velmor/base/unicode_whitespace.hpp"

namespace velmor::app {
namespace {

constexpr std::string_view kCodeMarker = "[code: ";
constexpr std::string_view kRequestIdMarker = "[request_id: ";

// When `marker` starts at `at` and a "]" follows it: the trimmed text between them, and the
// position of that "]".
bool read_marker(std::string_view text, std::size_t& at, std::string_view marker,
                 std::string& value) {
  if (text.substr(at, marker.size()) != marker) return false;
  const std::size_t start = at + marker.size();
  const std::size_t close = text.find(']', start);
  if (close == std::string_view::npos) return false;
  value = std::string(trim_unicode_whitespace(text.substr(start, close - start)));
  at = close;
  return true;
}

}  // namespace

ErrorReference parse_error_reference(std::string_view text) {
  ErrorReference found;
  for (std::size_t at = 0; at < text.size();) {
    if (read_marker(text, at, kCodeMarker, found.code)) continue;
    if (read_marker(text, at, kRequestIdMarker, found.request_id)) continue;
    ++at;
  }
  return found;
}

}  // namespace velmor::app

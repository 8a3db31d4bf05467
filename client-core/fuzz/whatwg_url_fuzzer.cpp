// Feeds untrusted text to the URL parser. A URL that parses must parse again from its own
// serialisation to the same serialisation, and its origin must be computable.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "velmor/base/utf8.hpp"
#include "velmor/core/net/whatwg_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!velmor::is_valid_utf8(text)) return 0;  // the parser's stated precondition
  auto url = velmor::parse_whatwg_url(text);
  if (!url) return 0;
  const auto href = url->serialize();
  (void)url->origin();
  auto again = velmor::parse_whatwg_url(href);
  if (!again || again->serialize() != href) __builtin_trap();
  return 0;
}

// Feeds untrusted bytes to the URL parser, alone and against a base: the first byte gives the
// length of a base URL that follows it, the rest is the input. A URL that parses must serialise
// to a text that parses to itself again, since that text is what the HTTP client sends and what
// its redirect policy judges.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "velmor/core/net/whatwg_url.hpp"

namespace {

void check_stable(const velmor::WhatwgUrl& url) {
  const auto text = url.serialize();
  auto again = velmor::parse_whatwg_url(text);
  if (!again || again->serialize() != text || again->origin() != url.origin()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t base_size = std::min<std::size_t>(data[0], all.size());
  const std::string_view base_text = all.substr(0, base_size);
  const std::string_view input = all.substr(base_size);

  if (auto alone = velmor::parse_whatwg_url(all)) check_stable(*alone);
  auto base = velmor::parse_whatwg_url(base_text);
  if (!base) return 0;
  check_stable(*base);
  if (auto resolved = velmor::parse_whatwg_url(input, *base)) check_stable(*resolved);
  return 0;
}

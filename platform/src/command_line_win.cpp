/*
 * Quotes one word for a Windows command line so that the usual argument parsing gives it back
 * unchanged.
 */
#include "velmor/platform/command_line.hpp"

namespace velmor::platform {

std::wstring command_line_word(std::wstring_view word, bool always_quote) {
  if (!always_quote && !word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    return std::wstring(word);
  }
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : word) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Backslashes are special only before a quote: one becomes three here.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Doubled, or the last one would escape the closing quote.
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

}  // namespace velmor::platform

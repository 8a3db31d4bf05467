#pragma once
// Windows only (included by `_win.cpp` files and the Windows tests): a command line is one text
// that the started program splits into its words again, by the rules of CommandLineToArgvW and
// the C run time. A word written here comes back as the same word, unchanged.

#include <string>
#include <string_view>

namespace velmor::platform {

// `word` as it stands in a command line: in quotes (always with `always_quote`, else only when
// it is empty or holds white space or a quote), a quote escaped by a backslash, and the
// backslashes before a quote or before the closing quote doubled.
std::wstring command_line_word(std::wstring_view word, bool always_quote = false);

}  // namespace velmor::platform

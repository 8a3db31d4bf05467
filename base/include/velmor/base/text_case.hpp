#pragma once
// Lower-casing text: A to Z only, or the full Unicode mapping of the root locale.

#include <optional>
#include <string>
#include <string_view>

namespace velmor {

// The text with A to Z lowered and every other byte kept.
std::string ascii_lowercase(std::string_view text);

// The full lower-case mapping of the root locale (ICU's), whatever the process locale is: no
// Turkish, Azeri or Lithuanian rules. None only for text that is not UTF-8.
std::optional<std::string> full_lowercase(std::string_view text);

}  // namespace velmor

#pragma once
// Splitting a JSON object's text into its members, for callers that read some members strictly
// on their own (the strict reader refuses a whole document for a key repeated anywhere in it).

#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/client_error.hpp"
#include "velmor/base/result.hpp"

namespace velmor {

// One member, with the exact text of its value (a view into the input).
struct JsonMemberText {
  std::string name;
  std::string_view value;
};

// The members of the one JSON object `text` holds, in their order. A name given twice is listed
// twice, and a repeat inside a value is left to that value's reader; anything else malformed
// fails as the strict reader does ("<step>: <reason> at byte <n>").
Result<std::vector<JsonMemberText>> json_object_member_texts(std::string_view text,
                                                             std::string_view step);

}  // namespace velmor

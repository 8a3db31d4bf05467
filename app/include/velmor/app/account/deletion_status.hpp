#pragma once
// How a requested account deletion is progressing. It needs no session: the receipt that the
// deletion saved carries its own capability, the status token, which the service accepts in
// place of a session, so the page can ask from the sign-in screen after the account is gone.

#include <string>
#include <string_view>

#include "velmor/base/result.hpp"

namespace velmor::app {

inline constexpr std::string_view kDeletionStatusNotObjectText =
    "The deletion status reply was not a JSON object.";

// Compact JSON: {"available":false} without a saved receipt; otherwise the service's reply
// object (members in its order) with `available` set to true, or {"available":true} for a null
// reply. `default_gateway` is the built-in address, used when the receipt names none.
Result<std::string> fetch_deletion_status(std::string_view default_gateway);

}  // namespace velmor::app

#pragma once
// Whether an e-mail address and a user name are still free. No account exists yet, so the
// request carries only an installation proof made with a throw-away key, and it always goes to
// the built-in service. The reply reaches the page as the service wrote it.

#include <string>
#include <string_view>

#include "velmor/base/result.hpp"

namespace velmor::app {

// `email` and `username` are sent as given. `default_gateway` is the built-in service address.
// The result is the reply's JSON value written compactly, members in the service's order.
Result<std::string> check_registration_availability(std::string_view email,
                                                                 std::string_view username,
                                                                 std::string_view default_gateway);

}  // namespace velmor::app

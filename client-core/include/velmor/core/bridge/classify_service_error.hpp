#pragma once
// Reads an unsuccessful reply of the service to a forwarded request: the `code` member of its
// JSON error reply names the kind of failure where the service gave a known one; otherwise the
// HTTP status decides. The reply's `request_id` is kept so the assistant application can quote it.

#include <cstdint>
#include <string_view>

#include "velmor/core/bridge/forward_error.hpp"

namespace velmor {

// Any body is accepted: one that is not a JSON object (empty, binary, truncated, an array)
// gives the status's kind and no request id. Known codes, compared byte for byte:
// AUTHENTICATION_REQUIRED, SERVICE_UNAVAILABLE, DEPENDENCY_UNAVAILABLE, ACCOUNT_SUSPENDED,
// RATE_LIMITED, CAPACITY_QUEUED, INVALID_REQUEST. The status's kind: 429 Busy, 401
// AuthenticationRequired, 500 to 599 Interrupted, anything else Internal.
ForwardError classify_service_error(std::uint16_t status, std::string_view body);

}  // namespace velmor

#pragma once
// The gateway URL: the base URL of the service that a sign-in talks to. Only an https origin is
// accepted, or a plain http origin on this computer's loopback for local testing, so that tokens
// and proofs never travel in the clear to another host.

#include <string>
#include <string_view>

#include "velmor/base/result.hpp"

namespace velmor::app {

inline constexpr std::string_view kGatewayHostMissingText = "Gateway URL must include a host.";

// The text trimmed and without trailing `/`, as typed otherwise (case and port kept); the
// default gateway when nothing is left; else one of the "Gateway URL must/cannot ..." texts.
Result<std::string> validate_gateway_url(std::string_view text, std::string_view default_gateway);

// "localhost" in any case, an IPv4 address beginning 127, or ::1 (brackets ignored).
[[nodiscard]] bool is_loopback_host(std::string_view host);

inline std::string gateway_host_missing_text() {
  return std::string(kGatewayHostMissingText);
}

}  // namespace velmor::app

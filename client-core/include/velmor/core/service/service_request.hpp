#pragma once
// Building a request to the service: its URL at the gateway, its time-outs, and the bearer and
// installation-proof headers. The page commands' request layer and the bridge's session renewal
// both build theirs here; each sends on its own HTTP client.

#include <chrono>
#include <string>
#include <string_view>

#include "velmor/core/crypto/installation_proof.hpp"
#include "velmor/core/net/http_client.hpp"
#include "velmor/core/service/service_url.hpp"

namespace velmor {

struct ServiceRequestTimeouts {
  std::chrono::milliseconds connect;
  // Below `low_speed_bytes_per_second` for this long ends the request.
  std::chrono::milliseconds stall;
  // The whole exchange, redirects included.
  std::chrono::milliseconds whole;
  long low_speed_bytes_per_second = 1;
};

// A request of `method` for `api_path` at the gateway with `timeouts`. It follows no redirect;
// the caller sets a redirect rule where it wants one.
HttpRequest service_request(std::string_view method, std::string_view gateway_url,
                            std::string_view api_path, const ServiceRequestTimeouts& timeouts);

// Appends `authorization: Bearer <access_token>`.
void add_bearer_header(HttpRequest& request, std::string_view access_token);
// Appends the four installation-proof headers, in their order, and gives the request back.
HttpRequest& add_install_proof_headers(HttpRequest& request, const InstallationProof& proof);
// `content-type: application/json`, for a request with a JSON body.
HttpHeader json_content_type_header();

}  // namespace velmor

/*
 * Builds the common parts of service requests: address, time limits and headers. service_request
 * leaves headers and body to the caller, who adds them with the helpers below or directly.
 */
#include "velmor/core/service/service_request.hpp"

#include "velmor/core/service/service_endpoints.hpp"

namespace velmor {

HttpRequest service_request(std::string_view method, std::string_view gateway_url,
                            std::string_view api_path, const ServiceRequestTimeouts& timeouts) {
  HttpRequest request;
  request.method = std::string(method);
  request.url = service_request_url(gateway_url, api_path);
  request.connect_timeout = timeouts.connect;
  request.total_timeout = timeouts.whole;
  request.stall_timeout = timeouts.stall;
  request.low_speed_bytes_per_second = timeouts.low_speed_bytes_per_second;
  return request;
}

// The header value is assembled inside a SecretString, so the token is not copied into a plain
// string here. The header is appended, not replaced, so call this once per request.
void add_bearer_header(HttpRequest& request, std::string_view access_token) {
  SecretString bearer(endpoints::kBearerPrefix);
  bearer.append(access_token);
  request.headers.push_back(
      HttpHeader{std::string(endpoints::kAuthorizationHeader), std::move(bearer)});
}

HttpRequest& add_install_proof_headers(HttpRequest& request, const InstallationProof& proof) {
  for (const auto& [name, value] : proof.headers()) request.add_header(std::string(name), value);
  return request;
}

HttpHeader json_content_type_header() {
  return HttpHeader{std::string(endpoints::kContentTypeHeader),
                    SecretString(endpoints::kJsonContentType)};
}

}  // namespace velmor

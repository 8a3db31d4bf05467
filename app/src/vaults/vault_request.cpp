#include "velmor/app/vaults/vault_request.hpp"

#include "velmor/app/client/authenticated_request.hpp"
#include "velmor/app/client/service_error.hpp"
#include "velmor/core/service/service_endpoints.hpp"

namespace velmor::app {

std::string vault_path(std::string_view vault_id, std::string_view suffix) {
  std::string path(endpoints::kVaultPrefix);
  path += vault_id;
  path += suffix;
  return path;
}

HttpHeader vault_request_header(std::string_view name, std::string_view value) {
  return HttpHeader{std::string(name), SecretString(value)};
}

HttpHeader json_content_type_header() {
  return vault_request_header(endpoints::kContentTypeHeader, endpoints::kJsonContentType);
}

Result<HttpRequest> build_vault_request(const StoredCredentials& session, std::string_view method,
                                        std::string_view path, const SecretString* body,
                                        std::vector<HttpHeader> headers) {
  VELMOR_ASSIGN_OR_RETURN(
      HttpRequest request,
      add_auth_headers(session, method, path,
                       body != nullptr ? body->bytes() : std::span<const std::uint8_t>()));
  for (auto& header : headers) request.headers.push_back(std::move(header));
  if (body != nullptr) request.body = body->clone();
  return request;
}

Status<> send_vault_request_ignoring_reply(const HttpRequest& request) {
  ServiceReply reply = send_service_request(request);
  if (!reply) return err(service_request_error(std::move(reply).error()));
  return {};
}

Result<ServiceReply> send_vault_request(const StoredCredentials& session, std::string_view method,
                                        std::string_view path, const SecretString* body,
                                        std::vector<HttpHeader> headers) {
  VELMOR_ASSIGN_OR_RETURN(HttpRequest request,
                          build_vault_request(session, method, path, body, std::move(headers)));
  return send_service_request(request);
}

}  // namespace velmor::app

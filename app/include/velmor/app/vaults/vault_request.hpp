#pragma once
// One request of a vault command to the route of one vault: the path built from a checked vault
// id, the authorisation headers over the method, path and body, then the command's own headers
// in the order it gives them. Sent once: no busy gate, no renewal on 401, no repetition.

#include <string>
#include <string_view>
#include <vector>

#include "velmor/app/client/service_http_client.hpp"
#include "velmor/base/result.hpp"
#include "velmor/base/secret.hpp"
#include "velmor/core/records/stored_credentials.hpp"

namespace velmor::app {

// "/api/v1/vaults/" + `vault_id` + `suffix`; `vault_id` as given, checked by check_vault_id.
std::string vault_path(std::string_view vault_id, std::string_view suffix = {});

HttpHeader vault_request_header(std::string_view name, std::string_view value);
HttpHeader json_content_type_header();

// The request, ready to send, or add_auth_headers' error text. `body` may be null: the proof
// then covers an empty body and none is sent.
Result<HttpRequest> build_vault_request(const StoredCredentials& session, std::string_view method,
                                        std::string_view path, const SecretString* body,
                                        std::vector<HttpHeader> headers);

// Sends a built request once: nothing, or describe_api_error's text. The reply is not read.
Status<> send_vault_request_ignoring_reply(const HttpRequest& request);

// Builds and sends: the outer error is add_auth_headers' (nothing was sent); otherwise the
// reply or the request failure.
Result<ServiceReply> send_vault_request(const StoredCredentials& session, std::string_view method,
                                        std::string_view path, const SecretString* body,
                                        std::vector<HttpHeader> headers);

}  // namespace velmor::app
